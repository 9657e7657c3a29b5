/*
 * Drives a SPI NOR flash through an FTDI chip: erases 64 KiB sectors, programs pages from an image
 * file and reads them back to compare. The constructors open the device, switch it to bit-bang or
 * MPSSE mode and set up m_transport, which carries the framed flash commands. On the compatible
 * path an erase or page program is a write enable, the command itself and a status poll until the
 * flash is ready. With a streaming transport the same work goes out in batches, and a fault there
 * switches to the compatible transport in mid-operation, so the loops ask streamed() again at each
 * step. Callers erase a range before writing it, since programming NOR flash only clears bits.
 */
#include "flash/spi/ftdi_flash.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "flash/spi/bit_reverse.h"
#include "flash/spi/compatible_bitbang_transport.h"
#include "flash/spi/fast_bitbang_transport.h"
#include "flash/spi/flash_support.h"
#include "flash/spi/mpsse_transport.h"
#include "flash/spi/spi_commands.h"
#include "ftdi/ftdi.h"

namespace {

using namespace spi_flash;

constexpr unsigned kPage = 256;
// Also serves as the settling time after initialise() raises the two GPIO lines.
constexpr std::chrono::milliseconds kPollInterval(100);
// A full batch holds 32 * 256 = 8192 bytes of image data.
constexpr std::size_t kPagesPerStream = 32;
constexpr unsigned kStreamedVerifyChunk = 64 * 1024;

std::ifstream open_image(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw FtdiFlash::Error(
            message("Can't open {} for reading: {}", path, std::strerror(errno)));
    return file;
}

// Reads up to n bytes; fewer only at the end of the file.
std::size_t read_chunk(std::ifstream& file, uint8_t* buffer, std::size_t n) {
    file.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(file.gcount());
}

}  // namespace

void FtdiFlash::ContextDeleter::operator()(ftdi_context* context) const {
    ftdi_free(context);
}

// When the open fails the destructor does not run, as the object was never completed; the
// unique_ptr alone frees the context, and m_opened is still false.
FtdiFlash::FtdiFlash(int vendor, int product, int interface_selector, int index, unsigned mode)
    : m_mode(mode), m_ftdi(ftdi_new()) {
    // A failed enumeration leaves an empty context; the open below then fails.
    ftdi_init(m_ftdi.get());
    ftdi_set_interface(m_ftdi.get(), interface_selector);
    if (ftdi_usb_open_desc_index(m_ftdi.get(), vendor, product, nullptr, nullptr,
                                 static_cast<unsigned>(index)) != 0)
        throw Error(
            message("Can't find FTDI USB device for VID 0x{:04X}, PID 0x{:04X}", vendor, product));
    // Set before initialise(), whose error path calls release() and closes the device only when
    // this is true.
    m_opened = true;
    m_port.ftdi = m_ftdi.get();
    initialise();
}

FtdiFlash::FtdiFlash(int vendor, int product, int interface_selector, const std::string& location,
                     unsigned mode)
    : m_mode(mode), m_ftdi(ftdi_new()) {
    ftdi_init(m_ftdi.get());
    ftdi_set_interface(m_ftdi.get(), interface_selector);
    if (ftdi_usb_open_location(m_ftdi.get(), vendor, product, location.c_str()) != 0)
        throw Error("Can't find FTDI USB device for key " + location);
    m_opened = true;
    m_port.ftdi = m_ftdi.get();
    initialise();
}

FtdiFlash::~FtdiFlash() {
    release();
}

// Serves both the destructor and a failed initialise(), so it has to cope with a half-finished
// set-up: each flag tells whether its step was reached. A second call finds m_ftdi empty and does
// nothing.
void FtdiFlash::release() noexcept {
    if (!m_ftdi)
        return;
    // The timer is a setting of the chip, so the value found at the start is put back while the
    // device is still open.
    if (m_latency_saved)
        ftdi_set_latency_timer(m_ftdi.get(), m_saved_latency);
    ftdi_disable_bitbang(m_ftdi.get());
    if (m_opened)
        ftdi_usb_close(m_ftdi.get());
    m_opened = false;
    // The transport and the port's pointer go before the context is freed, so that neither is left
    // referring to freed memory.
    m_transport.reset();
    m_port.ftdi = nullptr;
    m_ftdi.reset();
}

// Needs m_port.ftdi set by the constructor, because the transports are built on m_port. The order
// matters: the old latency is read before it is changed, the bit mode is set before a transport is
// made, and the transport exists before set_gpio() uses it.
void FtdiFlash::initialise() {
    // Whatever fails here must not leave the interface open behind the error.
    try {
        ftdi_context* ftdi = m_ftdi.get();
        if (ftdi_usb_reset(ftdi) != 0)
            throw Error("Failed to reset FTDI USB device");
        if (ftdi_tcioflush(ftdi) != 0)
            throw Error("Failed to purge buffers on FTDI USB device");
        if (ftdi_get_latency_timer(ftdi, &m_saved_latency) != 0)
            throw Error(std::string("Failed to get latency timer: ") + ftdi_get_error_string(ftdi));
        m_latency_saved = true;
        // The chip holds back a partly filled packet until this timer runs out; 1 ms keeps the
        // many short status and id reads from waiting longer.
        if (ftdi_set_latency_timer(ftdi, 1) != 0)
            throw Error(std::string("Failed to set latency timer: ") + ftdi_get_error_string(ftdi));

        // With both transport flags set, bit-bang wins.
        if (m_mode & kModeSyncBitbang) {
            if (ftdi_set_bitmode(ftdi, m_port.direction, BITMODE_SYNCBB) != 0)
                throw Error(std::string("Failed set BITMODE_SYNCBB on FTDI USB device: ") +
                            ftdi_get_error_string(ftdi));
            if (ftdi_set_baudrate(ftdi, 3000000) != 0)
                throw Error(std::string("Failed set baudrate on FTDI USB device: ") +
                            ftdi_get_error_string(ftdi));
            set_transport(m_transport_kind);
        } else if (m_mode & kModeMpsse) {
            if (ftdi_set_bitmode(ftdi, 0xFF, BITMODE_MPSSE) != 0)
                throw Error(std::string("Failed set BITMODE_MPSSE on FTDI USB device: ") +
                            ftdi_get_error_string(ftdi));
            auto mpsse = std::make_unique<spi_flash::MpsseTransport>(m_port);
            mpsse->set_up();
            m_transport = std::move(mpsse);
        } else {
            throw Error("No PROG_MODE specified");
        }

        // Both lines high: the flash is deselected and the FPGA is out of reset until the first
        // command pulls reset low.
        set_gpio(1, 1);
        std::this_thread::sleep_for(kPollInterval);
    } catch (...) {
        release();
        throw;
    }
}

// The callback is called without a test for emptiness, so an empty function would make erase(),
// write() and verify() throw std::bad_function_call.
void FtdiFlash::set_progress_callback(ProgressCallback callback) {
    m_progress_callback = std::move(callback);
}

void FtdiFlash::set_log_callback(LogCallback callback) {
    m_log = std::move(callback);
}

// Ignored in MPSSE mode. Without an open port only the choice is kept; otherwise the current
// transport is replaced at once, so this must not be called between the two set_gpio() calls that
// frame a command.
void FtdiFlash::set_transport(Transport transport) {
    if (!bitbang())
        return;
    m_transport_kind = transport;
    if (!m_port.ftdi)
        return;
    if (transport == Transport::fast)
        m_transport = std::make_unique<spi_flash::FastBitbangTransport>(m_port);
    else
        m_transport = std::make_unique<spi_flash::CompatibleBitbangTransport>(m_port);
}

void FtdiFlash::set_gpio(int cs, int reset) {
    m_transport->set_gpio(cs != 0, reset != 0);
}

std::vector<uint8_t> FtdiFlash::spi_bitbang_encode(const uint8_t* out, int n) const {
    std::vector<uint8_t> samples;
    // For example, 256 bytes reserve 256 * 16 + 1 = 4097 samples; a negative n counts as zero.
    samples.reserve(static_cast<std::size_t>(std::max(n, 0)) * 16 + 1);
    m_port.append_encoded(samples, out, n);
    return samples;
}

void FtdiFlash::xfer_spi_bitbang(const uint8_t* out, uint8_t* in, int n) {
    spi_flash::CompatibleBitbangTransport(m_port).transfer(out, in, n);
}

uint8_t FtdiFlash::recv_byte() {
    return spi_flash::MpsseTransport(m_port).recv_byte();
}

void FtdiFlash::send_spi(const uint8_t* buf, int n) {
    if (n > 0)
        m_transport->transfer(buf, nullptr, n);
}

// Full duplex in place: the bytes in buf are sent and then replaced by those received, so a caller
// that only wants to read must still fill buf with what is to go out.
void FtdiFlash::xfer_spi(uint8_t* buf, int n) {
    if (n > 0)
        m_transport->transfer(buf, buf, n);
}

// Chip select going high ends the command and makes the flash act on it, so one call is exactly
// one command. Reset stays low on both sides of it, which keeps the FPGA off the flash.
void FtdiFlash::command(const uint8_t* out, int n) {
    set_gpio(0, 0);
    send_spi(out, n);
    set_gpio(1, 0);
}

void FtdiFlash::write_enable() {
    trace("write enable...\n");
    const uint8_t command_byte = kWriteEnable;
    command(&command_byte, 1);
}

void FtdiFlash::flash_power(bool on) {
    const uint8_t command_byte = on ? kReleasePowerDown : kPowerDown;
    command(&command_byte, 1);
}

std::array<uint8_t, 3> FtdiFlash::flash_read_id() {
    // SPI returns a byte for each one sent, so data[0] is what came in during the opcode and
    // carries no answer; the id is in data[1] to data[3].
    uint8_t data[4] = {kReadJedecId, 0, 0, 0};
    set_gpio(0, 0);
    xfer_spi(data, 4);
    set_gpio(1, 0);
    std::printf("flash ID:");
    for (int i = 1; i < 4; ++i)
        std::printf(" 0x%02X", data[i]);
    std::printf("\n");
    std::fflush(stdout);
    return {data[1], data[2], data[3]};
}

// Needs a write enable before it and flash_wait() after it. The data must stay within one 256-byte
// page, since the flash wraps around to the start of the page instead of going on to the next. The
// address goes out as 24 bits, high byte first: 0x012345 becomes 01 23 45.
void FtdiFlash::flash_prog(unsigned address, const uint8_t* data, int n) {
    if (tracing()) {
        std::printf("programming 0x%06X +0x%03X...\n", address, static_cast<unsigned>(n));
        trace_data(data, n);
    }
    const uint8_t header[4] = {kPageProgram, static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    set_gpio(0, 0);
    send_spi(header, 4);
    // Chip select stays low between header and data; raising it here would end the command before
    // its data.
    send_spi(data, n);
    set_gpio(1, 0);
}

void FtdiFlash::flash_read(unsigned address, uint8_t* data, int n) {
    if (tracing())
        std::printf("read 0x%06X +0x%03X...\n", address, static_cast<unsigned>(n));
    const uint8_t header[4] = {kReadData, static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    // xfer_spi() sends the buffer's contents while it reads, so this puts zeros on the wire
    // instead of whatever the caller's memory held.
    std::fill(data, data + std::max(n, 0), uint8_t{0});
    set_gpio(0, 0);
    send_spi(header, 4);
    xfer_spi(data, n);
    set_gpio(1, 0);
    if (tracing())
        trace_data(data, n);
}

// Each poll is a status command of its own. With a limit of 250 ms and a busy flash, the polls
// come at about 0, 100, 200 and 250 ms, and the last one ends in still_busy().
void FtdiFlash::flash_wait(Busy operation) {
    trace("waiting...");
    const auto limit = operation == Busy::erasing ? m_port.limits.erase : m_port.limits.program;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint8_t data[2] = {kReadStatus, 0};
        set_gpio(0, 0);
        xfer_spi(data, 2);
        set_gpio(1, 0);
        // Tested before the deadline, so a flash found ready at the very limit still counts as
        // done, and even a zero limit gets one poll.
        if ((data[1] & kStatusBusy) == 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            still_busy(operation, limit, data[1]);
        trace(".");
        ++m_port.statistics.busy_polls;
        // Lives until the end of this pass of the loop, so it counts the sleep but not the status
        // transfer.
        ScopeTimer timer(m_port.statistics.busy_wait);
        // The last poll comes at the limit itself, not a whole interval after.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
    trace("\n");
}

void FtdiFlash::still_busy(Busy operation, std::chrono::milliseconds limit, uint8_t status) const {
    // Whole seconds as such, shorter limits (tests) in tenths.
    const std::string after = limit.count() % 1000 == 0
                                  ? message("{}", static_cast<long>(limit.count() / 1000))
                                  : message("{:.1f}", static_cast<double>(limit.count()) / 1000.0);
    throw Error(message("The FPGA's flash did not finish {} (status 0x{:02X} after {} s)",
                        operation == Busy::erasing ? "erasing" : "programming", unsigned{status},
                        after));
}

// Counts whole erased blocks at the end and starts again at any block with other data. A 1024-byte
// file whose last 512 bytes are 0xFF gives 1024 - 2 * 256 = 512; an empty or wholly erased file of
// full blocks gives 0, for which erase() and write() send nothing to the flash.
unsigned FtdiFlash::payload_size(const std::string& path) {
    std::ifstream file = open_image(path);
    std::array<uint8_t, kPage> block;
    std::size_t size = 0;
    unsigned trailing_erased = 0;
    for (;;) {
        const std::size_t n = read_chunk(file, block.data(), block.size());
        if (n == 0)
            break;
        size += n;
        const bool erased = std::all_of(block.begin(), block.begin() + n,
                                        [](uint8_t byte) { return byte == 0xFF; });
        if (!erased)
            trailing_erased = 0;
        else if (n == kPage)
            ++trailing_erased;
        // A short erased last block neither counts nor ends the run.
    }
    if (file.bad())
        throw Error(message("Can't open {} for reading: {}", path, std::strerror(errno)));
    return static_cast<unsigned>(size - std::size_t{kPage} * trailing_erased);
}

void FtdiFlash::erase(int erase_mode, unsigned offset, unsigned length) {
    if (erase_mode != 0)
        throw Error(message("Unsupported erase mode {}", erase_mode));
    // Both ends are widened to 64 KiB sectors, so data next to the range is lost too. Offset
    // 0x12000 with length 0x1000 gives first 0x10000 and end 0x20000: one sector.
    const unsigned end = (offset + length + 0xFFFF) & ~0xFFFFu;
    const unsigned first = offset & ~0xFFFFu;
    m_progress_callback(State::Erase, 0, static_cast<int>(end));
    // Remembers that a phase was begun; streamed() alone can't tell, as it turns false after a
    // fall back.
    const bool streaming = streamed() && length != 0;
    if (streaming)
        m_transport->begin_phase();
    // A zero length touches no sector, whatever the offset's alignment.
    for (unsigned g = 0; length != 0 && first + g < end; g += 0x10000) {
        const unsigned address = first + g;
        if (tracing())
            std::printf("erase 64kB sector at 0x%06X...\n", address);
        if (streamed()) {
            try {
                erase_sector_streamed(address);
            } catch (const spi_flash::SpiTransport::Fault& fault) {
                fall_back(fault.what());
                // The faulted stream may already have started the erase, and a busy flash ignores
                // new commands other than status reads. Waiting first makes sure the repeat is
                // accepted; erasing a sector twice does no harm.
                flash_wait(Busy::erasing);
                erase_sector_compatible(address);
            }
        } else {
            erase_sector_compatible(address);
        }
        m_progress_callback(State::Erase, static_cast<int>(g), static_cast<int>(end));
    }
    if (streaming && streamed())
        end_phase();
    m_progress_callback(State::Erase, static_cast<int>(end), static_cast<int>(end));
}

// The write enable is needed for each sector, because the flash clears its write enable latch when
// an erase or program completes.
void FtdiFlash::erase_sector_compatible(unsigned address) {
    write_enable();
    const uint8_t sector[4] = {kSectorErase, static_cast<uint8_t>(address >> 16), 0, 0};
    command(sector, 4);
    std::this_thread::yield();
    flash_wait(Busy::erasing);
}

void FtdiFlash::program_page_compatible(const Page& page) {
    write_enable();
    flash_prog(page.address, page.data.data(), static_cast<int>(page.data.size()));
    std::this_thread::yield();
    flash_wait(Busy::programming);
}

// The file is read from its start; offset moves only the flash address, so file byte 0 lands at
// offset.
unsigned FtdiFlash::write(const std::string& path, unsigned offset, unsigned length) {
    std::ifstream file = open_image(path);
    m_progress_callback(State::Write, 0, static_cast<int>(length));
    const bool streaming = streamed() && length != 0;
    if (streaming)
        m_transport->begin_phase();
    std::array<uint8_t, kPage> chunk;
    std::vector<Page> batch;
    unsigned done = 0;  // bytes of the pages already programmed
    for (unsigned read = 0; read < length;) {
        // No chunk crosses a page, nor the end of the range asked for.
        const unsigned want = std::min(kPage - (read + offset) % kPage, length - read);
        const std::size_t n = read_chunk(file, chunk.data(), want);
        if (n == 0)
            break;
        if (m_mode & kModeBitReverse)
            spi_flash::reverse_bits(chunk.data(), n);
        Page page{offset + read, std::vector<uint8_t>(chunk.begin(), chunk.begin() + n)};
        read += static_cast<unsigned>(n);
        // After a fall back inside write_pages_streamed() the batch has been cleared, and the
        // following pages take the other branch one by one.
        if (streamed()) {
            batch.push_back(std::move(page));
            if (batch.size() == kPagesPerStream) {
                write_pages_streamed(batch, done, length);
                batch.clear();
            }
        } else {
            program_page_compatible(page);
            m_progress_callback(State::Write, static_cast<int>(done), static_cast<int>(length));
            done += static_cast<unsigned>(n);
        }
        if (n < want)
            break;
    }
    // The last batch is usually not full and has not been sent by the loop.
    if (!batch.empty())
        write_pages_streamed(batch, done, length);
    if (streaming && streamed()) {
        // The last page may still be programming; the phase ends only once the flash is ready, so
        // that a following verify doesn't read a busy flash.
        wait_ready_streamed(Busy::programming, kPagePollInterval);
        end_phase();
    }
    m_progress_callback(State::Write, static_cast<int>(length), static_cast<int>(length));
    return length;
}

// Returns 0 when all compared bytes match and -1 at the first chunk that differs. Like write(), it
// reads the file from its start and compares only as far as the file reaches.
int FtdiFlash::verify(const std::string& path, unsigned offset, unsigned length) {
    std::ifstream file = open_image(path);
    m_progress_callback(State::Verify, 0, static_cast<int>(length));
    const bool streaming = streamed() && length != 0;
    // Chosen once: after a fall back the chunks stay at 64 KiB and verify_chunk() splits them.
    const unsigned chunk_size = streaming ? kStreamedVerifyChunk : bitbang() ? 2096 : 256;
    if (streaming)
        m_transport->begin_phase();
    std::vector<uint8_t> expected(chunk_size);
    for (unsigned done = 0; done < length;) {
        // Bytes past the range were neither erased nor written: never compare them.
        const unsigned want = std::min(chunk_size, length - done);
        const std::size_t n = read_chunk(file, expected.data(), want);
        if (n == 0)
            break;
        // The flash holds the reversed bytes that write() sent, so the file's bytes need the same
        // reversal before comparing.
        if (m_mode & kModeBitReverse)
            spi_flash::reverse_bits(expected.data(), n);
        if (!verify_chunk(offset + done, expected.data(), static_cast<unsigned>(n)))
            return -1;
        m_progress_callback(State::Verify, static_cast<int>(done), static_cast<int>(length));
        done += static_cast<unsigned>(n);
        if (n < want)
            break;
    }
    if (streaming && streamed())
        end_phase();
    m_progress_callback(State::Verify, static_cast<int>(length), static_cast<int>(length));
    return 0;
}

// A fault while streaming discards what was read: the whole chunk is read again through the
// compatible transport. A mismatch in the data itself is not retried.
bool FtdiFlash::verify_chunk(unsigned address, const uint8_t* expected, unsigned n) {
    std::vector<uint8_t> actual(n);
    bool read = false;
    if (streamed()) {
        try {
            read_streamed(address, actual.data(), n);
            read = true;
        } catch (const spi_flash::SpiTransport::Fault& fault) {
            fall_back(fault.what());
        }
    }
    // The compatible transport reads a chunk in pieces of 2096 bytes.
    const unsigned piece = bitbang() ? 2096 : 256;
    // A 65536-byte chunk takes 32 reads here: 31 of 2096 bytes and a last one of 560. The loop is
    // skipped when the streamed read succeeded.
    for (unsigned at = 0; !read && at < n; at += piece) {
        const unsigned size = std::min(piece, n - at);
        flash_read(address + at, actual.data() + at, static_cast<int>(size));
        std::this_thread::yield();
    }
    return std::equal(actual.begin(), actual.end(), expected);
}

void FtdiFlash::trace(const char* text) const {
    if (tracing()) {
        std::fputs(text, stdout);
        // Texts such as "waiting..." and "." have no newline, so without the flush they could stay
        // in the buffer while the wait goes on.
        std::fflush(stdout);
    }
}

// Breaks the line after every 32 bytes and after the last one; with n of zero nothing is printed.
void FtdiFlash::trace_data(const uint8_t* data, int n) const {
    for (int i = 0; i < n; ++i)
        std::printf("%02x%s", data[i], (i % 32 == 31 || i == n - 1) ? "\n" : " ");
}
