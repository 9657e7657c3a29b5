/*
 * Plays a chip's serial bootloader as a state machine driven by received bytes. on_bytes queues
 * the input and process_locked consumes it: first the INIT byte, then command pairs, which
 * dispatch answers at once or passes to a chain of handlers through expect(), one fixed-size frame
 * per step. The handlers reach the simulated memories through locate() and reply over the attached
 * link. Apart from the atomic baud rate, changing state is guarded by m_mutex, which public
 * methods take and private ones expect to be held.
 */
#include "lab/stm32/stm32_bootloader.h"

#include <algorithm>
#include <cstring>

namespace korvan::lab {
namespace {

constexpr uint8_t ACK = 0x79;
constexpr uint8_t NACK = 0x1F;
constexpr uint8_t BUSY = 0x76;
constexpr uint8_t INIT = 0x7F;

// The braces below fill Layout by position: RAM bounds, flash start, page sizes, then start and
// size of the option bytes and of system memory. Reordering its fields would shift the values
// without a compile error.
Stm32Bootloader::Layout layout_for(uint16_t pid) {
    switch (pid) {
        case 0x413: {  // F405/407/415/417: 1 MiB in sectors
            // Four sectors of 16 KiB, one of 64 and seven of 128 make 64 + 64 + 896 = 1024 KiB.
            // Their order gives the sector numbers that erase_page() uses.
            std::vector<uint32_t> sectors = {16384, 16384, 16384, 16384, 65536};
            sectors.insert(sectors.end(), 7, 131072);
            return {0x20000000, 0x20020000, 0x08000000, sectors,
                    0x1FFFC000, 16,         0x1FFF0000, 30 * 1024};
        }
        case 0x442:  // F09x: 256 KiB in 2 KiB pages
            return {0x20000000, 0x20008000, 0x08000000, std::vector<uint32_t>(128, 2048),
                    0x1FFFF800, 16,         0x1FFFD800, 8 * 1024};
        default:  // F10x medium density: 128 KiB in 1 KiB pages
            return {0x20000000, 0x20005000, 0x08000000, std::vector<uint32_t>(128, 1024),
                    0x1FFFF800, 16,         0x1FFFF000, 2 * 1024};
    }
}

// The code blocks that make the chip reset itself when run from RAM.
const std::vector<std::vector<uint8_t>>& reset_blocks() {
    // Built once, on first use. The blocks differ in length, so on_go_address asks locate() for
    // the size of the one it compares.
    static const std::vector<std::vector<uint8_t>> blocks = {
        {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7, 0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA,
         0x05},
        {0x01, 0x49, 0x02, 0x4A, 0x0A, 0x60, 0xFE, 0xE7, 0x10, 0x20, 0x02, 0x40, 0x00, 0x20, 0x00,
         0x00},
        {0x08, 0x48, 0x00, 0x68, 0x01, 0x30, 0x41, 0x1E, 0x88, 0x41, 0x07, 0x49, 0x07, 0x4A,
         0x0B, 0x68, 0x13, 0x40, 0x5C, 0x1E, 0xA3, 0x41, 0x98, 0x42, 0x00, 0xD1, 0x0A, 0x60,
         0x04, 0x48, 0x05, 0x49, 0x01, 0x60, 0xFE, 0xE7, 0x00, 0x00, 0x00, 0x08, 0x10, 0x20,
         0x02, 0x40, 0x00, 0x00, 0x02, 0x00, 0x0C, 0xED, 0x00, 0xE0, 0x04, 0x00, 0xFA, 0x05},
    };
    return blocks;
}

// The protocol's checksum: a frame is intact when the XOR of its payload equals its last byte.
uint8_t xor_of(const uint8_t* p, std::size_t n, uint8_t start = 0) {
    for (std::size_t i = 0; i < n; ++i)
        start ^= p[i];
    return start;
}

// The STM32 CRC unit: CRC-32 polynomial, MSB first, over little-endian words.
uint32_t hw_crc(const uint8_t* p, std::size_t n) {
    // Unlike the common file CRC-32, the bits are not reflected and the result is not inverted.
    // Bytes 01 02 03 04 enter as the word 0x04030201. A tail shorter than a word is left out, so
    // on_crc_length admits multiples of four alone.
    uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        crc ^= uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 |
               uint32_t(p[i + 3]) << 24;
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

}  // namespace

namespace {

// The page list decides the flash size, so the cell array and erase_page() cannot disagree about
// it.
std::size_t flash_size_of(const Stm32Bootloader::Layout& layout) {
    std::size_t size = 0;
    for (uint32_t page : layout.pages)
        size += page;
    return size;
}

}  // namespace

// Declaration order matters here: m_options comes before m_layout and m_layout before m_flash,
// since each is computed from the one before. Flash and option bytes start erased at 0xFF, RAM and
// system memory at zero.
Stm32Bootloader::Stm32Bootloader(Stm32Options options)
    : m_options(std::move(options)),
      m_layout(layout_for(m_options.pid)),
      m_flash(flash_size_of(m_layout), 0xFF) {
    m_ram.assign(m_layout.ram_end - m_layout.ram_start, 0);
    m_opt.assign(m_layout.opt_size, 0xFF);
    m_sys.assign(m_layout.sys_size, 0);
}

std::optional<d2xx_virtual::LineSettings> Stm32Bootloader::wire_settings() const {
    return d2xx_virtual::LineSettings{m_baud.load(), 8, 0, 2};
}

// Replaces the link and the rate but leaves m_mode alone, so a chip that has seen INIT stays
// synchronised across a detach and a new attach.
void Stm32Bootloader::on_attach(std::shared_ptr<d2xx_virtual::HostLink> link) {
    std::lock_guard lock(m_mutex);
    m_link = std::move(link);
    m_baud = m_link->line().settings.baud;
}

void Stm32Bootloader::on_detach() {
    std::lock_guard lock(m_mutex);
    m_link.reset();
}

// After INIT the rate is frozen: if the host then goes from 115200 to 57600, wire_settings() keeps
// saying 115200. It follows again once a reset has brought back wait_init and the line changes.
void Stm32Bootloader::on_line(const d2xx_virtual::LineState& line) {
    std::lock_guard lock(m_mutex);
    // Until INIT has been measured the chip follows whatever rate comes.
    if (m_mode == Mode::wait_init)
        m_baud = line.settings.baud;
}

// Chunk borders carry no meaning. A command may be split over several calls, or several may come
// in one, because m_in keeps what is not yet used.
void Stm32Bootloader::on_bytes(std::span<const uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    m_in.insert(m_in.end(), bytes.begin(), bytes.end());
    process_locked();
}

// Runs until the queued bytes no longer complete a step. Handlers change m_mode and may push bytes
// back into m_in, so each pass looks at both afresh.
void Stm32Bootloader::process_locked() {
    for (;;) {
        switch (m_mode) {
            case Mode::running:
            case Mode::silent:
                // No path leads out of these two modes, so input is dropped instead of piling up.
                m_in.clear();
                return;
            case Mode::wait_init: {
                auto it = std::find(m_in.begin(), m_in.end(), INIT);
                if (it == m_in.end()) {
                    m_in.clear();  // noise before the INIT byte
                    return;
                }
                // Bytes behind INIT stay queued and are read as commands on the next pass.
                m_in.erase(m_in.begin(), it + 1);
                m_mode = Mode::command;
                ack();
                continue;
            }
            case Mode::command: {
                // A command is a code and its complement, such as 0x11 0xEE. Two further INIT
                // bytes land here as a pair too: 0x7F ^ 0x7F is 0, which draws a NACK.
                if (m_in.size() < 2)
                    return;
                const uint8_t code = m_in[0];
                const uint8_t complement = m_in[1];
                m_in.erase(m_in.begin(), m_in.begin() + 2);
                // Counts malformed pairs as well, and a chip reset does not clear it. With a limit
                // of 3, three pairs are answered and the fourth is consumed without a reply.
                ++m_commands;
                if (m_options.silent_after_commands &&
                    m_commands > *m_options.silent_after_commands) {
                    m_mode = Mode::silent;
                    continue;
                }
                if ((code ^ complement) != 0xFF) {
                    nack();
                    continue;
                }
                dispatch(code);
                continue;
            }
            case Mode::collect: {
                if (m_in.size() < m_need)
                    return;
                m_frame.assign(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(m_need));
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(m_need));
                // Set before the handler runs, because the handler may pick another mode through
                // expect(), reset_chip() or a Go; setting it afterwards would overwrite that
                // choice.
                m_mode = Mode::command;
                (this->*m_next)();
                continue;
            }
        }
    }
}

// Holds one pending step. The handler will find exactly count bytes in m_frame, and a second call
// before then replaces the first.
void Stm32Bootloader::expect(std::size_t count, Handler next) {
    m_need = count;
    m_next = next;
    m_mode = Mode::collect;
}

void Stm32Bootloader::send(std::initializer_list<uint8_t> bytes) {
    send(std::vector<uint8_t>(bytes));
}

// Bytes are dropped while no host is attached. This runs with m_mutex held, so the link must not
// call back into this object from send() on the same thread.
void Stm32Bootloader::send(const std::vector<uint8_t>& bytes) {
    if (m_link)
        m_link->send(bytes);
}

void Stm32Bootloader::ack() {
    send({ACK});
}

void Stm32Bootloader::nack() {
    send({NACK});
}

// With busy_bytes at 2 the host sees 0x76 0x76 0x79. The bytes go out in one send, so nothing can
// come between them.
void Stm32Bootloader::final_ack() {
    std::vector<uint8_t> bytes(m_options.busy_bytes, BUSY);
    bytes.push_back(ACK);
    send(bytes);
}

void Stm32Bootloader::dispatch(uint8_t code) {
    // The same list decides what Get reports and what is accepted, so the two cannot drift apart.
    // It holds the configured erase code alone: with 0x44 set, 0x43 is refused.
    std::vector<uint8_t> commands = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, m_options.erase_command,
                                     0x63, 0x73, 0x82, 0x92};
    if (m_options.crc_command && m_options.bootloader_version >= 0x30)
        commands.push_back(0xA1);
    if (std::find(commands.begin(), commands.end(), code) == commands.end()) {
        nack();
        return;
    }
    // Readout protection leaves the three query commands and 0x82 and 0x92 usable; 0x92 is the one
    // that lifts it.
    const bool blocked_by_rdp =
        m_rdp && (code == 0x11 || code == 0x21 || code == 0x31 || code == 0x43 || code == 0x44 ||
                  code == 0x63 || code == 0x73 || code == 0xA1);
    if (blocked_by_rdp) {
        nack();
        return;
    }
    // Counted after the refusals above, so commands_run() leaves out rejected codes. A command
    // that fails later in its handler still counts.
    ++m_commands_run[code];
    switch (code) {
        case 0x00: {
            ack();
            // The count byte is one less than the number of bytes between it and the ACK: 12
            // commands and the version byte are 13 bytes, announced as 12.
            std::vector<uint8_t> answer = {static_cast<uint8_t>(commands.size()),
                                           m_options.bootloader_version};
            answer.insert(answer.end(), commands.begin(), commands.end());
            answer.push_back(ACK);
            send(answer);
            return;
        }
        case 0x01:
            ack();
            send({m_options.bootloader_version, 0x00, 0x00, ACK});
            return;
        case 0x02:
            ack();
            send({0x01, static_cast<uint8_t>(m_options.pid >> 8),
                  static_cast<uint8_t>(m_options.pid), ACK});
            return;
        case 0x11:
            ack();
            expect(5, &Stm32Bootloader::on_read_address);
            return;
        case 0x21:
            ack();
            expect(5, &Stm32Bootloader::on_go_address);
            return;
        case 0x31:
            ack();
            expect(5, &Stm32Bootloader::on_write_address);
            return;
        case 0x43:
            ack();
            expect(1, &Stm32Bootloader::on_erase_count);
            return;
        case 0x44:
            ack();
            expect(2, &Stm32Bootloader::on_ext_erase_count);
            return;
        case 0x63:
            ack();
            expect(1, &Stm32Bootloader::on_wp_count);
            return;
        case 0x73:
            ack();
            m_wrp = false;
            final_ack();
            reset_chip();
            return;
        case 0x82:
            ack();
            m_rdp = true;
            final_ack();
            reset_chip();
            return;
        // Lifting readout protection costs the whole flash, whatever m_wrp says. This erase is not
        // entered in m_erases.
        case 0x92:
            ack();
            erase_all();
            m_rdp = false;
            final_ack();
            reset_chip();
            return;
        case 0xA1:
            ack();
            expect(5, &Stm32Bootloader::on_crc_address);
            return;
        // Reached when erase_command holds a code without a case here: it passes the list check
        // and is refused at this point.
        default:
            nack();
            return;
    }
}

// Decodes a four-byte number sent most significant byte first: 08 00 10 00 with checksum 0x18
// gives 0x08001000. On failure value is left untouched.
bool Stm32Bootloader::frame_ok(uint32_t& value) const {
    if (m_frame.size() != 5 || xor_of(m_frame.data(), 4) != m_frame[4])
        return false;
    value = uint32_t(m_frame[0]) << 24 | uint32_t(m_frame[1]) << 16 | uint32_t(m_frame[2]) << 8 |
            m_frame[3];
    return true;
}

// Turns chip addresses into storage and does the bounds checks for the handlers. A range that
// crosses the end of its region gives null. The pointer leads into live memory, so use it while
// m_mutex is held.
uint8_t* Stm32Bootloader::locate(uint32_t address, std::size_t length, bool* is_flash) {
    struct Region {
        uint32_t start;
        uint8_t* bytes;
        std::size_t size;
        bool flash;
    };
    const Region regions[] = {{m_layout.flash_start, m_flash.begin(), m_flash.size(), true},
                              {m_layout.ram_start, m_ram.data(), m_ram.size(), false},
                              {m_layout.opt_start, m_opt.data(), m_opt.size(), false},
                              {m_layout.sys_start, m_sys.data(), m_sys.size(), false}};
    for (const Region& r : regions) {
        // Summed in 64 bits: in 32 bits 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass as inside a
        // region.
        const uint64_t end = uint64_t(r.start) + r.size;
        if (address >= r.start && uint64_t(address) + length <= end) {
            if (is_flash)
                *is_flash = r.flash;
            return r.bytes + (address - r.start);
        }
    }
    return nullptr;
}

void Stm32Bootloader::on_read_address() {
    uint32_t address = 0;
    // One byte is tested here because the length comes in the next frame; on_read_length tests the
    // full range.
    if (!frame_ok(address) || !locate(address, 1)) {
        nack();
        return;
    }
    m_address = address;
    ack();
    expect(2, &Stm32Bootloader::on_read_length);
}

void Stm32Bootloader::on_read_length() {
    // The byte is the length minus one: 0x0F asks for 16 bytes and must be followed by 0xF0.
    // Starting at 0x20004FF8 on the default map, those 16 would run past the RAM end at 0x20005000
    // and draw a NACK.
    const uint8_t n = m_frame[0];
    const uint8_t* p = locate(m_address, n + 1u);
    if ((m_frame[0] ^ m_frame[1]) != 0xFF || !p) {
        nack();
        return;
    }
    ack();
    send(std::vector<uint8_t>(p, p + n + 1));
}

void Stm32Bootloader::on_go_address() {
    uint32_t address = 0;
    const uint8_t* p = nullptr;
    // Eight bytes are needed because the stack pointer and the entry address are two words.
    if (!frame_ok(address) || !(p = locate(address, 8))) {
        nack();
        return;
    }
    ack();
    // Go loads the stack pointer from the address and jumps to the reset
    // vector in the next word; a jump into one of the reset blocks resets.
    const uint32_t entry =
        uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
    // Bit 0 of the entry marks Thumb code and is not part of the address: 0x20000209 means code at
    // 0x20000208.
    const uint32_t code_at = entry & ~1u;
    for (const auto& block : reset_blocks()) {
        const uint8_t* code = locate(code_at, block.size());
        // The vector words must lie in RAM. A Go to a flash address counts as an ordinary start
        // even if its entry points at the same code.
        if (code && address >= m_layout.ram_start && address < m_layout.ram_end &&
            std::equal(block.begin(), block.end(), code)) {
            reset_chip();
            return;
        }
    }
    m_started_at = address;
    m_mode = Mode::running;
}

void Stm32Bootloader::on_write_address() {
    uint32_t address = 0;
    // A planned refusal strikes at the address step, before the host is asked for data, so the
    // next bytes are read as a new command.
    if (!frame_ok(address) || (address & 3) || !locate(address, 1) ||
        (m_options.nack_write_at && *m_options.nack_write_at == address)) {
        nack();
        return;
    }
    m_address = address;
    ack();
    expect(1, &Stm32Bootloader::on_write_count);
}

void Stm32Bootloader::on_write_count() {
    m_count = m_frame[0] + 1u;
    // The count byte is part of the checksum: keep it in front of the data.
    m_in.insert(m_in.begin(), m_frame[0]);
    // A count byte of 3 means four data bytes. The frame is then the count, the data and the
    // checksum, 4 + 2 = 6 bytes, with the checksum at index 5.
    expect(m_count + 2, &Stm32Bootloader::on_write_data);
}

void Stm32Bootloader::on_write_data() {
    const uint8_t* data = m_frame.data() + 1;
    const uint8_t checksum = m_frame[m_count + 1];
    bool is_flash = false;
    uint8_t* p = locate(m_address, m_count, &is_flash);
    // The whole frame has been consumed by now, so a NACK leaves the stream at a command boundary.
    // Five data bytes, for example, are refused as not being whole words.
    if (xor_of(m_frame.data(), m_count + 1) != checksum || (m_count % 4) != 0 || !p ||
        (is_flash && m_wrp)) {
        nack();
        return;
    }
    if (is_flash) {
        // Flash can only be programmed where it is erased.
        for (uint32_t i = 0; i < m_count; ++i) {
            if (p[i] != 0xFF && data[i] != 0xFF) {
                nack();
                return;
            }
        }
        for (uint32_t i = 0; i < m_count; ++i)
            p[i] &= data[i];
        // An unset option equals no address. The flip comes after programming, so the cells differ
        // from what was acknowledged, and m_corrupted limits it to one time.
        if (m_options.corrupt_write_at == m_address && !m_corrupted) {
            m_corrupted = true;
            p[0] ^= 0x01;
        }
    } else {
        std::memcpy(p, data, m_count);
    }
    final_ack();
}

// Page sizes can differ, so the offset is summed: sector 5 of the 0x413 map starts at 4 * 16384 +
// 65536 = 131072. An unknown page gives false and touches nothing.
bool Stm32Bootloader::erase_page(uint32_t page) {
    if (page >= m_layout.pages.size())
        return false;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < page; ++i)
        offset += m_layout.pages[i];
    std::fill_n(m_flash.begin() + offset, m_layout.pages[page], 0xFF);
    return true;
}

void Stm32Bootloader::erase_all() {
    std::fill(m_flash.begin(), m_flash.end(), 0xFF);
}

void Stm32Bootloader::on_erase_count() {
    const uint8_t n = m_frame[0];
    // 0xFF asks for a mass erase and not for 256 pages, so a page list ends at 255 entries. The
    // byte that follows is its complement, 0x00.
    if (n == 0xFF) {
        expect(1, &Stm32Bootloader::on_erase_mass_checksum);
        return;
    }
    m_count = n + 1u;
    m_in.insert(m_in.begin(), n);
    expect(m_count + 2, &Stm32Bootloader::on_erase_pages);
}

void Stm32Bootloader::on_erase_mass_checksum() {
    if (m_frame[0] != 0x00) {
        nack();
        return;
    }
    erase_all();
    m_erases.push_back({true, {}});
    final_ack();
}

void Stm32Bootloader::on_erase_pages() {
    if (xor_of(m_frame.data(), m_count + 1) != m_frame[m_count + 1]) {
        nack();
        return;
    }
    Stm32EraseOp op;
    for (uint32_t i = 0; i < m_count; ++i) {
        // Pages are erased while the list is walked. A bad number draws a NACK after the earlier
        // pages are already blank, and the operation is not logged.
        if (!erase_page(m_frame[1 + i])) {
            nack();
            return;
        }
        op.pages.push_back(m_frame[1 + i]);
    }
    m_erases.push_back(op);
    final_ack();
}

void Stm32Bootloader::on_ext_erase_count() {
    const uint32_t n = uint32_t(m_frame[0]) << 8 | m_frame[1];
    // Both count bytes go back into the queue because the checksum covers them. A count of 1 means
    // two pages and 2 + 4 + 1 = 7 bytes, such as 00 01 00 03 00 04 06.
    m_in.insert(m_in.begin(), m_frame.begin(), m_frame.end());
    if (n >= 0xFFF0) {
        m_count = n;
        expect(3, &Stm32Bootloader::on_ext_erase_special);
        return;
    }
    m_count = n + 1;
    expect(2 + 2 * m_count + 1, &Stm32Bootloader::on_ext_erase_pages);
}

// Here m_count holds the special code itself, not a number of pages. Codes 0xFFF0 to 0xFFFC are
// refused, and 0xFFFF needs the checksum 0xFF ^ 0xFF = 0x00.
void Stm32Bootloader::on_ext_erase_special() {
    // 0xFFFF mass erase; 0xFFFE and 0xFFFD erase one bank, which here is all.
    if (xor_of(m_frame.data(), 2) != m_frame[2] || m_count < 0xFFFD) {
        nack();
        return;
    }
    erase_all();
    m_erases.push_back({true, {}});
    final_ack();
}

void Stm32Bootloader::on_ext_erase_pages() {
    const std::size_t payload = 2 + 2 * m_count;
    if (xor_of(m_frame.data(), payload) != m_frame[payload]) {
        nack();
        return;
    }
    Stm32EraseOp op;
    for (uint32_t i = 0; i < m_count; ++i) {
        const uint16_t page = static_cast<uint16_t>(m_frame[2 + 2 * i] << 8 | m_frame[3 + 2 * i]);
        if (!erase_page(page)) {
            nack();
            return;
        }
        op.pages.push_back(page);
    }
    m_erases.push_back(op);
    final_ack();
}

void Stm32Bootloader::on_wp_count() {
    m_count = m_frame[0] + 1u;
    m_in.insert(m_in.begin(), m_frame[0]);
    expect(m_count + 2, &Stm32Bootloader::on_wp_sectors);
}

void Stm32Bootloader::on_wp_sectors() {
    if (xor_of(m_frame.data(), m_count + 1) != m_frame[m_count + 1]) {
        nack();
        return;
    }
    // The sector numbers serve the checksum alone: one flag stands for the whole flash, and
    // on_write_data tests it.
    m_wrp = true;
    final_ack();
    reset_chip();
}

void Stm32Bootloader::on_crc_address() {
    uint32_t address = 0;
    if (!frame_ok(address) || (address & 3) || !locate(address, 4)) {
        nack();
        return;
    }
    m_address = address;
    ack();
    expect(5, &Stm32Bootloader::on_crc_length);
}

// The length has the same form as an address, so frame_ok() decodes it: 00 00 01 00 with checksum
// 0x01 is 256 bytes.
void Stm32Bootloader::on_crc_length() {
    uint32_t length = 0;
    const uint8_t* p = nullptr;
    // The area is a non-empty number of whole words inside one memory.
    if (!frame_ok(length) || length == 0 || (length & 3) || !(p = locate(m_address, length))) {
        nack();
        return;
    }
    ack();
    const uint32_t crc = hw_crc(p, length);
    // The result shares one send with the second ACK: BUSY bytes, ACK, the CRC with its high byte
    // first, then the XOR of those four bytes.
    std::vector<uint8_t> answer(m_options.busy_bytes, BUSY);
    const uint8_t b[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                          static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    answer.push_back(ACK);
    answer.insert(answer.end(), b, b + 4);
    answer.push_back(xor_of(b, 4));
    send(answer);
}

// Runs for a jump into a reset block and after the protection commands, and m_resets counts them
// all. Flash, option bytes and protection flags survive; RAM and queued input do not. Without
// boot_to_bootloader the chip ends up running and ignores further input.
void Stm32Bootloader::reset_chip() {
    ++m_resets;
    m_in.clear();
    m_mode = m_options.boot_to_bootloader ? Mode::wait_init : Mode::running;
    std::fill(m_ram.begin(), m_ram.end(), 0);
}

std::vector<uint8_t> Stm32Bootloader::memory(uint32_t address, std::size_t length) const {
    std::lock_guard lock(m_mutex);
    std::vector<uint8_t> out(length, 0);
    // locate() is not const because it hands out writable pointers; this function just reads
    // through them. Looking up one byte at a time lets a range span regions, with zeros in the
    // gaps.
    auto* self = const_cast<Stm32Bootloader*>(this);
    for (std::size_t i = 0; i < length; ++i) {
        if (const uint8_t* p = self->locate(address + static_cast<uint32_t>(i), 1))
            out[i] = *p;
    }
    return out;
}

std::vector<uint8_t> Stm32Bootloader::flash() const {
    std::lock_guard lock(m_mutex);
    return {m_flash.begin(), m_flash.end()};
}

bool Stm32Bootloader::keep_flash_in(const std::filesystem::path& file) {
    std::lock_guard lock(m_mutex);
    return m_flash.keep_in(file);
}

uint32_t Stm32Bootloader::flash_start() const {
    return m_layout.flash_start;
}

// Fixed at construction, so no lock is taken.
uint32_t Stm32Bootloader::flash_size() const {
    return static_cast<uint32_t>(m_flash.size());
}

// Writes the cells directly, without the erase, alignment and protection rules of Write Memory. A
// range that does not fit inside one region is ignored as a whole.
void Stm32Bootloader::program(uint32_t address, std::span<const uint8_t> bytes) {
    std::lock_guard lock(m_mutex);
    if (uint8_t* p = locate(address, bytes.size()))
        std::copy(bytes.begin(), bytes.end(), p);
}

std::vector<Stm32EraseOp> Stm32Bootloader::erase_log() const {
    std::lock_guard lock(m_mutex);
    return m_erases;
}

unsigned Stm32Bootloader::commands_run(uint8_t code) const {
    std::lock_guard lock(m_mutex);
    return m_commands_run[code];
}

unsigned Stm32Bootloader::resets() const {
    std::lock_guard lock(m_mutex);
    return m_resets;
}

std::optional<uint32_t> Stm32Bootloader::started_at() const {
    std::lock_guard lock(m_mutex);
    return m_started_at;
}

bool Stm32Bootloader::synced() const {
    std::lock_guard lock(m_mutex);
    return m_mode != Mode::wait_init;
}

bool Stm32Bootloader::readout_protected() const {
    std::lock_guard lock(m_mutex);
    return m_rdp;
}

bool Stm32Bootloader::write_protected() const {
    std::lock_guard lock(m_mutex);
    return m_wrp;
}

}  // namespace korvan::lab
