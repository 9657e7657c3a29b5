/*
 * Simulates a SPI NOR flash clock edge by clock edge. step() gathers bits into bytes, the first
 * byte of a transaction decides whether the command is accepted, and answers are worked out as the
 * clock falls. Commands that change state act in end_transaction(), when chip select rises and the
 * length is known. Program and erase change the array at once; their duration exists only as
 * m_busy_until, which busy() compares with the clock.
 */
#include "lab/spi_flash/spi_nor_flash.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lab/d2xx_virtual/sample_clock.h"

namespace korvan::lab {
namespace {

// Any other command byte is counted and may be accepted, but is neither answered nor acted on.
enum Command : std::uint8_t {
    kWriteEnable = 0x06,
    kWriteDisable = 0x04,
    kPageProgram = 0x02,
    kSectorErase = 0xD8,
    kReadData = 0x03,
    kReadStatus = 0x05,
    kReleasePowerDown = 0xAB,
    kPowerDown = 0xB9,
    kReadJedecId = 0x9F,
};

// The wire time of the sample being heard under a virtual chip's time model,
// else now.
SpiNorFlash::Clock steady_clock_source() {
    return [] { return d2xx_virtual::sample_time().time_since_epoch(); };
}

}  // namespace

SpiNorFlash::SpiNorFlash(SpiNorTiming timing, Clock clock)
    : m_timing(timing),
      m_clock(clock ? std::move(clock) : steady_clock_source()),
      m_memory(kSize, 0xFF),
      m_page_programmed(kSize / kPageSize, false) {}

bool SpiNorFlash::step(bool cs_high, bool sck, bool mosi) {
    if (cs_high == m_cs_high && sck == m_sck)
        return m_miso;  // no edge: nothing the part hears
    // Chip select is handled before the clock, so an edge in the selecting sample belongs to the
    // new transaction and one in the deselecting sample is dropped.
    if (cs_high != m_cs_high) {
        m_cs_high = cs_high;
        if (!cs_high)
            begin_transaction();
        else
            end_transaction();
    }
    const bool rising = sck && !m_sck;
    const bool falling = !sck && m_sck;
    // The clock level is followed even while deselected, so the first edge after selection is
    // judged against the true previous level.
    m_sck = sck;
    if (!m_selected)
        return m_miso;

    if (rising) {
        m_shift_in = static_cast<std::uint8_t>((m_shift_in << 1) | (mosi ? 1 : 0));
        // Bits arrive highest first, and the eighth rising edge completes the byte.
        if (++m_bit_count % 8 == 0)
            take_byte(m_shift_in);
    } else if (falling) {
        // Data out changes on the falling edge; the byte being answered is the
        // one whose first bit comes next.
        const unsigned position = m_bit_count % 8;
        // After eight rising edges the falling edge asks for answer byte 1, so a JEDEC id read
        // shows 0xEF during the second byte.
        if (position == 0) {
            const auto byte = answer_byte(m_bit_count / 8);
            m_out_driven = byte.has_value();
            m_shift_out = byte.value_or(0xFF);
        }
        m_miso = !m_out_driven || ((m_shift_out >> (7 - position)) & 1) != 0;
    }
    return m_miso;
}

void SpiNorFlash::begin_transaction() {
    m_selected = true;
    m_heard = false;
    m_bit_count = 0;
    m_shift_in = 0;
    m_out_driven = false;
    m_rx.clear();
}

void SpiNorFlash::take_byte(std::uint8_t byte) {
    m_rx.push_back(byte);
    // Acceptance is settled on the first byte alone: a command refused while busy stays refused
    // even if the operation ends before chip select rises.
    if (m_rx.size() != 1)
        return;
    // Counted before the refusals below, so refused commands are included.
    if (m_reset_line)
        ++m_commands_fpga_running;
    // While asleep the part hears only the release; while busy only status reads.
    if (m_power_down && byte != kReleasePowerDown) {
        ++m_stats.ignored_power_down;
        return;
    }
    if (busy() && byte != kReadStatus) {
        ++m_stats.ignored_busy;
        return;
    }
    m_heard = true;
    if (byte == kReadStatus && busy())
        ++m_stats.busy_polls;
}

std::optional<std::uint8_t> SpiNorFlash::answer_byte(std::size_t index) {
    // No answer leaves the line high, so a refused read returns 0xFF bytes.
    if (!m_heard || m_rx.empty())
        return std::nullopt;
    switch (m_rx[0]) {
        case kReadStatus:
            // Evaluated afresh for each byte, so one long status read can see the busy bit clear.
            return status();
        case kReadJedecId:
            if (index >= 1 && index <= 3)
                return kJedecId[index - 1];
            return std::nullopt;
        case kReadData:
            // Bytes 0 to 3 carry the command and address, so data starts at index 4 and wraps from
            // the last cell to address 0.
            if (index >= 4)
                return cell((address_of_command() + (index - 4)) % kSize);
            return std::nullopt;
        case kReleasePowerDown:
            if (index >= 4)
                return kDeviceId;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void SpiNorFlash::end_transaction() {
    m_selected = false;
    m_miso = true;
    m_out_driven = false;
    if (m_rx.empty())
        return;
    // Refused commands count here too.
    ++m_stats.commands;
    if (!m_heard)
        return;
    const std::uint8_t command = m_rx[0];
    const bool whole_bytes = m_bit_count % 8 == 0;
    auto malformed = [&] { ++m_stats.ignored_malformed; };

    switch (command) {
        case kWriteEnable:
        case kWriteDisable:
        case kPowerDown:
            if (!whole_bytes || m_rx.size() != 1)
                return malformed();
            if (command == kPowerDown)
                m_power_down = true;
            else
                m_write_enable = command == kWriteEnable;
            return;
        case kReleasePowerDown:
            // Any length wakes the part, whether or not the id was read.
            m_power_down = false;
            return;
        case kPageProgram: {
            // The command and three address bytes must be present before address_of_command() may
            // index them.
            if (!whole_bytes || m_rx.size() < 4)
                return malformed();
            if (!m_write_enable) {
                ++m_stats.ignored_no_wel;
                return;
            }
            // The page buffer takes the data byte by byte, wrapping inside the
            // page; programming then only clears bits.
            const std::uint32_t address = address_of_command();
            const std::size_t page = address & ~(kPageSize - 1);
            // Looked up after the latch check, so a program without write enable does not use up
            // an entry. Each entry drops one program.
            const auto ignored = std::find(m_ignored_pages.begin(), m_ignored_pages.end(), page);
            if (ignored != m_ignored_pages.end()) {
                m_ignored_pages.erase(ignored);
                ++m_stats.ignored_injected;
                return;
            }
            if (m_page_programmed[page / kPageSize])
                ++m_stats.pages_reprogrammed;
            m_page_programmed[page / kPageSize] = true;
            std::array<std::uint8_t, kPageSize> buffer;
            buffer.fill(0xFF);
            // Data for address 0x0010FE lands at offsets 0xFE, 0xFF, 0x00, 0x01 and so on; beyond
            // 256 bytes, later data replaces earlier data.
            for (std::size_t i = 4; i < m_rx.size(); ++i)
                buffer[(address + (i - 4)) % kPageSize] = m_rx[i];
            // A cell holding 0xF0 programmed with 0x3C becomes 0x30; bytes not sent stay 0xFF in
            // the buffer and change nothing.
            for (std::size_t i = 0; i < kPageSize; ++i)
                m_memory[page + i] &= buffer[i];
            // The latch serves one operation, so the next program or erase needs a new write
            // enable.
            m_write_enable = false;
            ++m_stats.pages_programmed;
            start_operation(m_timing.page_program);
            return;
        }
        case kSectorErase: {
            if (!whole_bytes || m_rx.size() != 4)
                return malformed();
            if (!m_write_enable) {
                ++m_stats.ignored_no_wel;
                return;
            }
            // Any address inside the sector selects it: 0x012345 erases from 0x010000.
            const std::size_t sector = address_of_command() & ~(kSectorSize - 1);
            std::fill_n(m_memory.begin() + static_cast<std::ptrdiff_t>(sector), kSectorSize, 0xFF);
            // One sector covers 256 page flags; clearing them lets the next program of each page
            // count as its first.
            std::fill_n(m_page_programmed.begin() + static_cast<std::ptrdiff_t>(sector / kPageSize),
                        kSectorSize / kPageSize, false);
            m_write_enable = false;
            ++m_stats.sectors_erased;
            start_operation(m_timing.sector_erase);
            return;
        }
        default:
            return;  // reads leave nothing behind
    }
}

std::uint32_t SpiNorFlash::address_of_command() const {
    // Three bytes can address 16 MiB, so higher addresses fold into the 4 MiB array: 0x400010
    // becomes 0x000010. At least four received bytes are required.
    const std::uint32_t address =
        (std::uint32_t{m_rx[1]} << 16) | (std::uint32_t{m_rx[2]} << 8) | std::uint32_t{m_rx[3]};
    return address % kSize;
}

void SpiNorFlash::start_operation(std::chrono::nanoseconds duration) {
    // The largest time value is never passed, so a stuck part stays busy and refuses everything
    // but status reads.
    m_busy_until = m_stick_busy ? std::chrono::nanoseconds::max() : m_clock() + duration;
    m_stats.busy_time += duration;
}

bool SpiNorFlash::busy() const {
    return m_clock() < m_busy_until;
}

// Bit 0 is busy and bit 1 the write-enable latch. m_write_enable is already cleared when an
// operation starts, hence the fixed 0x03 while busy.
std::uint8_t SpiNorFlash::status() const {
    // The latch reads set until the running operation ends, as on real parts.
    if (busy())
        return 0x03;
    return m_write_enable ? 0x02 : 0x00;
}

std::uint8_t SpiNorFlash::cell(std::size_t address) const {
    // Stuck bits alter only the value read, not the array; where two entries cover the same bit,
    // the later one wins.
    std::uint8_t value = m_memory[address];
    for (const auto& stuck : m_stuck) {
        if (stuck.address != address)
            continue;
        value = stuck.level ? (value | stuck.mask) : (value & ~stuck.mask);
    }
    return value;
}

std::vector<std::uint8_t> SpiNorFlash::read(std::size_t address, std::size_t length) const {
    std::vector<std::uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = cell((address + i) % kSize);
    return out;
}

void SpiNorFlash::load(std::size_t address, std::span<const std::uint8_t> bytes) {
    // Overwrites cells outright, so bits can also go from 0 to 1, and leaves the page flags as
    // they were.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        m_memory[(address + i) % kSize] = bytes[i];
}

void SpiNorFlash::inject_stuck_bit(std::size_t address, int bit, bool level) {
    m_stuck.push_back({address % kSize, static_cast<std::uint8_t>(1u << (bit & 7)), level});
}

void SpiNorFlash::inject_ignored_page(std::size_t address) {
    // Stored as the page's start address, the form in which the program command looks it up.
    m_ignored_pages.push_back((address % kSize) & ~(kPageSize - 1));
}

void SpiNorFlash::record_reset_line(bool high) {
    m_reset_line = high;
    m_reset_history.push_back(high);
}

}  // namespace korvan::lab
