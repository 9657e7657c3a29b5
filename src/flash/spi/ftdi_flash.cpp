#include "flash/spi/ftdi_flash.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "flash/spi/bit_reverse.h"
#include "flash/spi/flash_support.h"
#include "flash/spi/spi_commands.h"
#include "ftdi/ftdi.h"

namespace {

using namespace spi_flash;

constexpr uint8_t kMpsseSetLowByte = 0x80;
constexpr uint8_t kMpsseOutFalling = 0x11;
constexpr uint8_t kMpsseOutFallingInRising = 0x31;
constexpr uint8_t kMpsseDivideBy5 = 0x8B;
constexpr uint8_t kMpsseSetDivisor = 0x86;
constexpr uint8_t kMpsseDirection = 0x93;  // SCK, MOSI, chip select, FPGA reset out

constexpr unsigned kPage = 256;
constexpr int kBitbangChunk = 256;
constexpr std::chrono::milliseconds kPollInterval(100);
constexpr std::size_t kPagesPerStream = 32;
constexpr unsigned kFastVerifyChunk = 64 * 1024;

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

FtdiFlash::FtdiFlash(int vendor, int product, int interface_selector, int index, unsigned mode)
    : m_mode(mode), m_ftdi(ftdi_new()) {
    // A failed enumeration leaves an empty context; the open below then fails.
    ftdi_init(m_ftdi.get());
    ftdi_set_interface(m_ftdi.get(), interface_selector);
    if (ftdi_usb_open_desc_index(m_ftdi.get(), vendor, product, nullptr, nullptr,
                                 static_cast<unsigned>(index)) != 0)
        throw Error(
            message("Can't find FTDI USB device for VID 0x{:04X}, PID 0x{:04X}", vendor, product));
    m_opened = true;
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
    initialise();
}

FtdiFlash::~FtdiFlash() {
    release();
}

void FtdiFlash::release() noexcept {
    if (!m_ftdi)
        return;
    if (m_latency_saved)
        ftdi_set_latency_timer(m_ftdi.get(), m_saved_latency);
    ftdi_disable_bitbang(m_ftdi.get());
    if (m_opened)
        ftdi_usb_close(m_ftdi.get());
    m_opened = false;
    m_ftdi.reset();
}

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
        if (ftdi_set_latency_timer(ftdi, 1) != 0)
            throw Error(std::string("Failed to set latency timer: ") + ftdi_get_error_string(ftdi));

        if (m_mode & kModeSyncBitbang) {
            if (ftdi_set_bitmode(ftdi, m_direction, BITMODE_SYNCBB) != 0)
                throw Error(std::string("Failed set BITMODE_SYNCBB on FTDI USB device: ") +
                            ftdi_get_error_string(ftdi));
            if (ftdi_set_baudrate(ftdi, 3000000) != 0)
                throw Error(std::string("Failed set baudrate on FTDI USB device: ") +
                            ftdi_get_error_string(ftdi));
        } else if (m_mode & kModeMpsse) {
            if (ftdi_set_bitmode(ftdi, 0xFF, BITMODE_MPSSE) != 0)
                throw Error(std::string("Failed set BITMODE_MPSSE on FTDI USB device: ") +
                            ftdi_get_error_string(ftdi));
            // 60 MHz / 5 / ((1 + 0) * 2): a 6 MHz SPI clock.
            for (uint8_t byte : {kMpsseDivideBy5, kMpsseSetDivisor, uint8_t{0}, uint8_t{0}})
                write_single_byte(byte);
        } else {
            throw Error("No PROG_MODE specified");
        }

        set_gpio(1, 1);
        std::this_thread::sleep_for(kPollInterval);
    } catch (...) {
        release();
        throw;
    }
}

void FtdiFlash::set_progress_callback(ProgressCallback callback) {
    m_progress_callback = std::move(callback);
}

void FtdiFlash::set_log_callback(LogCallback callback) {
    m_log = std::move(callback);
}

void FtdiFlash::write_single_byte(uint8_t byte) {
    ScopeTimer timer(m_statistics.usb_time);
    ++m_statistics.usb_writes;
    if (ftdi_write_data(m_ftdi.get(), &byte, 1) != 1)
        throw Error("failed to write single byte");
}

void FtdiFlash::set_gpio(int cs, int reset) {
    const bool cs_high = cs != 0;
    const bool reset_high = reset != 0;
    if (bitbang()) {
        ScopeTimer timer(m_statistics.usb_time);
        ++m_statistics.usb_writes;
        ++m_statistics.round_trips;
        const uint8_t sample = gpio_sample(cs_high, reset_high);
        purge();
        ++m_statistics.samples;
        const int rc = ftdi_write_data(m_ftdi.get(), &sample, 1);
        if (rc != 1)
            throw Error(message("set_gpio() error{}).\n", rc));
        // Synchronous bit-bang answers every written sample with one read sample.
        uint8_t echo = 0;
        read_exact(&echo, 1);
        return;
    }
    write_single_byte(kMpsseSetLowByte);
    write_single_byte(static_cast<uint8_t>(0x01 | (cs_high ? 0x10 : 0) | (reset_high ? 0x80 : 0)));
    write_single_byte(kMpsseDirection);
}

uint8_t FtdiFlash::gpio_sample(bool cs_high, bool reset_high) const {
    return static_cast<uint8_t>((cs_high ? 1u << m_pins[2] : 0u) |
                                (reset_high ? 0u : 1u << m_pins[3]) |
                                (reset_high ? 1u << m_pins[1] : 0u));
}

std::vector<uint8_t> FtdiFlash::spi_bitbang_encode(const uint8_t* out, int n) const {
    std::vector<uint8_t> samples;
    samples.reserve(static_cast<std::size_t>(std::max(n, 0)) * 16 + 1);
    append_encoded(samples, out, n);
    return samples;
}

void FtdiFlash::append_encoded(std::vector<uint8_t>& samples, const uint8_t* out, int n) const {
    const uint8_t sck = static_cast<uint8_t>(1u << m_pins[0]);
    const uint8_t mosi = static_cast<uint8_t>(1u << m_pins[6]);
    const uint8_t reset_inverted = static_cast<uint8_t>(1u << m_pins[3]);
    for (int i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint8_t low =
                static_cast<uint8_t>(reset_inverted | (((out[i] >> bit) & 1) ? mosi : 0));
            samples.push_back(low);
            samples.push_back(static_cast<uint8_t>(low | sck));
        }
    }
    samples.push_back(reset_inverted);
}

void FtdiFlash::xfer_spi_bitbang(const uint8_t* out, uint8_t* in, int n) {
    const std::vector<uint8_t> samples = spi_bitbang_encode(out, n);
    ftdi_context* ftdi = m_ftdi.get();
    ScopeTimer timer(m_statistics.usb_time);
    purge();
    purge();

    std::vector<uint8_t> received(samples.size());
    const int total = static_cast<int>(samples.size());
    for (int done = 0; done < total;) {
        const int chunk = std::min(kBitbangChunk, total - done);
        ++m_statistics.usb_writes;
        ++m_statistics.round_trips;
        m_statistics.samples += static_cast<uint64_t>(chunk);
        const int written = ftdi_write_data(ftdi, samples.data() + done, chunk);
        if (written != chunk)
            throw Error(message("Write error (chunk, rc={}, expected {})", written, chunk));
        read_exact(received.data() + done, chunk);
        done += chunk;
    }

    if (!in)
        return;
    const uint8_t sck = static_cast<uint8_t>(1u << m_pins[0]);
    const uint8_t miso = static_cast<uint8_t>(1u << m_pins[4]);
    int bits = 0;
    uint8_t value = 0;
    for (uint8_t sample : received) {
        if (!(sample & sck))
            continue;
        value = static_cast<uint8_t>((value << 1) | ((sample & miso) ? 1 : 0));
        if (++bits % 8 == 0) {
            if (bits / 8 > n)
                break;
            in[bits / 8 - 1] = value;
        }
    }
}

uint8_t FtdiFlash::recv_byte() {
    ScopeTimer timer(m_statistics.usb_time);
    ++m_statistics.usb_reads;
    uint8_t byte = 0;
    // Blocks until the byte comes or the limit passes.
    const int rc = ftdi_read_data_with_timeout(
        m_ftdi.get(), &byte, 1,
        static_cast<int>(std::max<long>(1, m_wait_limits.transfer.count())));
    if (rc < 0)
        throw Error("Failed to read single byte");
    if (rc == 0)
        throw Error(message("Failed to read single byte (nothing came within {} ms)",
                            static_cast<long>(m_wait_limits.transfer.count())));
    return byte;
}

void FtdiFlash::read_exact(uint8_t* buffer, int n) {
    const auto deadline = std::chrono::steady_clock::now() + m_wait_limits.transfer;
    int got = 0;
    while (got < n) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw Error(message("Read error (chunk, {} of {} samples came back within {} ms)", got,
                                n, static_cast<long>(m_wait_limits.transfer.count())));
        ++m_statistics.usb_reads;
        // Blocks until the samples are there or the time is up: no polling.
        const int rc = ftdi_read_data_with_timeout(m_ftdi.get(), buffer + got, n - got,
                                                   static_cast<int>(left.count()));
        if (rc < 0)
            throw Error(message("Read error (chunk, rc={}, expected {})", rc, n));
        got += rc;
    }
}

void FtdiFlash::purge() {
    ++m_statistics.purges;
    if (ftdi_tcioflush(m_ftdi.get()) != 0)
        throw Error("Failed to purge buffers on FTDI USB device");
}

void FtdiFlash::send_spi(const uint8_t* buf, int n) {
    if (n <= 0)
        return;
    if (bitbang())
        return xfer_spi_bitbang(buf, nullptr, n);
    write_single_byte(kMpsseOutFalling);
    write_single_byte(static_cast<uint8_t>((n - 1) & 0xFF));
    write_single_byte(static_cast<uint8_t>((n - 1) >> 8));
    ScopeTimer timer(m_statistics.usb_time);
    ++m_statistics.usb_writes;
    const int rc = ftdi_write_data(m_ftdi.get(), buf, n);
    if (rc != n)
        throw Error(message("Write error (chunk, rc={}, expected {}).\n", rc, n));
}

void FtdiFlash::xfer_spi(uint8_t* buf, int n) {
    if (n <= 0)
        return;
    if (bitbang())
        return xfer_spi_bitbang(buf, buf, n);
    write_single_byte(kMpsseOutFallingInRising);
    write_single_byte(static_cast<uint8_t>((n - 1) & 0xFF));
    write_single_byte(static_cast<uint8_t>((n - 1) >> 8));
    int rc = 0;
    {
        ScopeTimer timer(m_statistics.usb_time);
        ++m_statistics.usb_writes;
        ++m_statistics.round_trips;
        rc = ftdi_write_data(m_ftdi.get(), buf, n);
    }
    if (rc != n)
        throw Error(message("Write error (chunk, rc={}, expected {}).\n", rc, n));
    for (int i = 0; i < n; ++i)
        buf[i] = recv_byte();
}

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
    uint8_t data[4] = {kReadJedecId, 0, 0, 0};
    set_gpio(0, 0);
    xfer_spi(data, 4);
    set_gpio(1, 0);
    if (tracing()) {
        std::printf("flash ID: 0x%02X 0x%02X 0x%02X\n", data[1], data[2], data[3]);
        std::fflush(stdout);
    }
    return {data[1], data[2], data[3]};
}

void FtdiFlash::flash_prog(unsigned address, const uint8_t* data, int n) {
    if (tracing()) {
        std::printf("programming 0x%06X +0x%03X...\n", address, static_cast<unsigned>(n));
        trace_data(data, n);
    }
    const uint8_t header[4] = {kPageProgram, static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    set_gpio(0, 0);
    send_spi(header, 4);
    send_spi(data, n);
    set_gpio(1, 0);
}

void FtdiFlash::flash_read(unsigned address, uint8_t* data, int n) {
    if (tracing())
        std::printf("read 0x%06X +0x%03X...\n", address, static_cast<unsigned>(n));
    const uint8_t header[4] = {kReadData, static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    std::fill(data, data + std::max(n, 0), uint8_t{0});
    set_gpio(0, 0);
    send_spi(header, 4);
    xfer_spi(data, n);
    set_gpio(1, 0);
    if (tracing())
        trace_data(data, n);
}

void FtdiFlash::flash_wait(std::chrono::milliseconds limit) {
    trace("waiting...");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        uint8_t data[2] = {kReadStatus, 0};
        set_gpio(0, 0);
        xfer_spi(data, 2);
        set_gpio(1, 0);
        if ((data[1] & 0x01) == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw Error(message("Flash still busy after {} ms (status 0x{:02X})",
                                static_cast<long>(limit.count()), unsigned{data[1]}));
        trace(".");
        ++m_statistics.busy_polls;
        ScopeTimer timer(m_statistics.busy_wait);
        std::this_thread::sleep_for(kPollInterval);
    }
    trace("\n");
}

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
    const unsigned end = (offset + length + 0xFFFF) & ~0xFFFFu;
    const unsigned first = offset & ~0xFFFFu;
    m_progress_callback(State::Erase, 0, static_cast<int>(end));
    const bool streamed = fast() && length != 0;
    if (streamed)
        purge();
    // A zero length touches no sector, whatever the offset's alignment.
    for (unsigned g = 0; length != 0 && first + g < end; g += 0x10000) {
        const unsigned address = first + g;
        if (tracing())
            std::printf("erase 64kB sector at 0x%06X...\n", address);
        if (fast()) {
            try {
                erase_sector_fast(address);
            } catch (const FastFault& fault) {
                fall_back(fault.what());
                flash_wait(m_wait_limits.erase);
                erase_sector_compatible(address);
            }
        } else {
            erase_sector_compatible(address);
        }
        m_progress_callback(State::Erase, static_cast<int>(g), static_cast<int>(end));
    }
    if (streamed && fast())
        expect_quiet();
    m_progress_callback(State::Erase, static_cast<int>(end), static_cast<int>(end));
}

void FtdiFlash::erase_sector_compatible(unsigned address) {
    write_enable();
    const uint8_t sector[4] = {kSectorErase, static_cast<uint8_t>(address >> 16), 0, 0};
    command(sector, 4);
    std::this_thread::yield();
    flash_wait(m_wait_limits.erase);
}

void FtdiFlash::program_page_compatible(const Page& page) {
    write_enable();
    flash_prog(page.address, page.data.data(), static_cast<int>(page.data.size()));
    std::this_thread::yield();
    flash_wait(m_wait_limits.program);
}

unsigned FtdiFlash::write(const std::string& path, unsigned offset, unsigned length) {
    std::ifstream file = open_image(path);
    m_progress_callback(State::Write, 0, static_cast<int>(length));
    const bool streamed = fast() && length != 0;
    if (streamed)
        purge();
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
        if (fast()) {
            batch.push_back(std::move(page));
            if (batch.size() == kPagesPerStream) {
                write_pages_fast(batch, done, length);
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
    if (!batch.empty())
        write_pages_fast(batch, done, length);
    if (streamed && fast()) {
        wait_ready_fast(m_wait_limits.program, kPagePollInterval);
        expect_quiet();
    }
    m_progress_callback(State::Write, static_cast<int>(length), static_cast<int>(length));
    return length;
}

int FtdiFlash::verify(const std::string& path, unsigned offset, unsigned length) {
    std::ifstream file = open_image(path);
    m_progress_callback(State::Verify, 0, static_cast<int>(length));
    const bool streamed = fast() && length != 0;
    const unsigned chunk_size = streamed ? kFastVerifyChunk : bitbang() ? 2096 : 256;
    if (streamed)
        purge();
    std::vector<uint8_t> expected(chunk_size);
    for (unsigned done = 0; done < length;) {
        // Bytes past the range were neither erased nor written: never compare them.
        const unsigned want = std::min(chunk_size, length - done);
        const std::size_t n = read_chunk(file, expected.data(), want);
        if (n == 0)
            break;
        if (m_mode & kModeBitReverse)
            spi_flash::reverse_bits(expected.data(), n);
        if (!verify_chunk(offset + done, expected.data(), static_cast<unsigned>(n)))
            return -1;
        m_progress_callback(State::Verify, static_cast<int>(done), static_cast<int>(length));
        done += static_cast<unsigned>(n);
        if (n < want)
            break;
    }
    if (streamed && fast())
        expect_quiet();
    m_progress_callback(State::Verify, static_cast<int>(length), static_cast<int>(length));
    return 0;
}

bool FtdiFlash::verify_chunk(unsigned address, const uint8_t* expected, unsigned n) {
    std::vector<uint8_t> actual(n);
    bool read = false;
    if (fast()) {
        try {
            read_fast(address, actual.data(), n);
            read = true;
        } catch (const FastFault& fault) {
            fall_back(fault.what());
        }
    }
    // The compatible transport reads a chunk in pieces of 2096 bytes.
    const unsigned piece = bitbang() ? 2096 : 256;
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
        std::fflush(stdout);
    }
}

void FtdiFlash::trace_data(const uint8_t* data, int n) const {
    for (int i = 0; i < n; ++i)
        std::printf("%02x%s", data[i], (i % 32 == 31 || i == n - 1) ? "\n" : " ");
}
