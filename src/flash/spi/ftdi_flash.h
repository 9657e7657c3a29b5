#pragma once
// Programs the SPI NOR flash that holds the FPGA's configuration, through one
// interface of an FTDI chip: either in synchronous bit-bang mode (each written
// byte is one sample of the eight pins) or with the chip's MPSSE engine. While
// it talks to the flash it holds the FPGA in reset through a GPIO line.
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash/spi/spi_transport.h"

struct ftdi_context;

class FtdiFlash {
public:
    enum class State : int { Erase = 0, Write = 1, Verify = 2, Read = 3 };

    // How synchronous bit-bang samples travel over USB; the samples on the
    // pins are the same in both (spi_flash::CompatibleBitbangTransport,
    // spi_flash::FastBitbangTransport). The fast one streams whole batches of
    // commands and is checked sample by sample; when a check fails or the
    // flash did not accept a page, the programmer continues with the
    // compatible one by itself.
    enum class Transport { fast, compatible };

    class Error : public std::runtime_error {
    public:
        explicit Error(const std::string& message) : std::runtime_error(message) {}
    };

    // Mode flags; exactly one transport flag is expected.
    static constexpr unsigned kModeMpsse = 0x001;
    static constexpr unsigned kModeSyncBitbang = 0x002;
    static constexpr unsigned kModeBitReverse = 0x100;  // reverse each image byte's bit order
    static constexpr unsigned kModeTrace = 0x400;       // trace on standard output

    using WaitLimits = spi_flash::WaitLimits;
    using Statistics = spi_flash::TransferStatistics;
    using ProgressCallback = std::function<void(State, int, int)>;
    using LogCallback = std::function<void(const std::string&)>;

    FtdiFlash(int vendor, int product, int interface_selector, int index, unsigned mode);
    FtdiFlash(int vendor, int product, int interface_selector, const std::string& location,
              unsigned mode);
    ~FtdiFlash();

    FtdiFlash(const FtdiFlash&) = delete;
    FtdiFlash& operator=(const FtdiFlash&) = delete;

    void set_progress_callback(ProgressCallback callback);
    // Lines worth a user's log: a fall back from the fast transport, as
    // "fast transfer failed (<why>); continuing with the slower compatible
    // one". By default they go to standard output.
    void set_log_callback(LogCallback callback);
    // Bit-bang only; the compatible transport unless set.
    void set_transport(Transport transport);
    // After a fallback: compatible.
    Transport transport() const { return m_transport_kind; }
    void set_wait_limits(const WaitLimits& limits) { m_port.limits = limits; }
    const Statistics& statistics() const { return m_port.statistics; }

    // Chip select and reset levels, non-zero = high.
    void set_gpio(int cs, int reset);
    void flash_power(bool on);
    // Prints and returns the manufacturer, memory type and capacity bytes.
    std::array<uint8_t, 3> flash_read_id();

    // Image size without its trailing 256-byte blocks of 0xFF.
    static unsigned payload_size(const std::string& path);

    void erase(int erase_mode, unsigned offset, unsigned length);
    unsigned write(const std::string& path, unsigned offset, unsigned length);
    int verify(const std::string& path, unsigned offset, unsigned length);

    void send_spi(const uint8_t* buf, int n);
    void xfer_spi(uint8_t* buf, int n);

    void flash_prog(unsigned address, const uint8_t* data, int n);
    void flash_read(unsigned address, uint8_t* data, int n);
    // Polls the status until the flash is no longer busy; a flash still busy
    // after the limit for `operation` ends in an Error.
    enum class Busy { erasing, programming };
    void flash_wait(Busy operation);
    uint8_t recv_byte();
    void xfer_spi_bitbang(const uint8_t* out, uint8_t* in, int n);
    // Samples for n bytes: 16 per byte and one closing sample.
    std::vector<uint8_t> spi_bitbang_encode(const uint8_t* out, int n) const;

private:
    struct Page {
        unsigned address;
        std::vector<uint8_t> data;
    };

    struct ContextDeleter {
        void operator()(ftdi_context* context) const;
    };

    void initialise();
    void release() noexcept;
    void command(const uint8_t* out, int n);  // one framed command without answer
    void write_enable();

    // Streamed batches, for a transport that streams.
    void read_streamed(unsigned address, uint8_t* data, unsigned n);
    void fall_back(const std::string& why);
    // The streaming transport's check at the end of a phase; a fault there
    // falls back.
    void end_phase();
    uint8_t read_status_streamed();
    // The error for a flash still busy after `limit`.
    [[noreturn]] void still_busy(Busy operation, std::chrono::milliseconds limit,
                                 uint8_t status) const;
    void wait_ready_streamed(Busy operation, std::chrono::milliseconds interval);
    void erase_sector_streamed(unsigned address);
    void erase_sector_compatible(unsigned address);
    void program_page_compatible(const Page& page);
    // Programs the pages, each once; `done` counts the bytes of the pages
    // programmed and is what the progress reports.
    void write_pages_streamed(std::vector<Page>& pages, unsigned& done, unsigned length);
    bool verify_chunk(unsigned address, const uint8_t* expected, unsigned n);
    bool streamed() const { return m_transport->streams(); }

    void trace(const char* text) const;
    void trace_data(const uint8_t* data, int n) const;
    bool tracing() const { return (m_mode & kModeTrace) != 0; }
    bool bitbang() const { return (m_mode & kModeSyncBitbang) != 0; }

    spi_flash::SpiPort m_port;  // pin map, direction mask, limits, statistics
    uint32_t m_mode = 0;
    uint8_t m_saved_latency = 0;
    bool m_latency_saved = false;
    bool m_opened = false;
    std::unique_ptr<ftdi_context, ContextDeleter> m_ftdi;
    ProgressCallback m_progress_callback = [](State, int, int) {};
    LogCallback m_log;
    std::unique_ptr<spi_flash::SpiTransport> m_transport;
    Transport m_transport_kind = Transport::compatible;
    int m_settle_polls = 32;  // status reads streamed before each page
};
