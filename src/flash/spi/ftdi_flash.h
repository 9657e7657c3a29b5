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

struct ftdi_context;

class FtdiFlash {
public:
    enum class State : int { Erase = 0, Write = 1, Verify = 2, Read = 3 };

    // How synchronous bit-bang samples travel over USB; the samples on the
    // pins are the same in both. Compatible: every command framed by its own
    // chip-select round trips, chunks of 256 samples, each written and read
    // back before the next. Fast: whole phases stream as long sample blocks
    // with chip select and reset inside, checked by echo and count; it falls
    // back to the compatible transport by itself when a check fails or the
    // flash did not accept a page.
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

    // How long a wait on the chip may last before it counts as a failure. Far
    // above any real part's worst case; a dead or unplugged chip must not hang
    // the update.
    struct WaitLimits {
        std::chrono::milliseconds erase{30000};    // one 64 KB sector erase
        std::chrono::milliseconds program{5000};   // one page program, and anything else busy
        std::chrono::milliseconds transfer{5000};  // echo of written samples, one read byte
    };

    // Where the time goes, for benchmarks and diagnostics.
    struct Statistics {
        uint64_t usb_writes = 0;
        uint64_t usb_reads = 0;
        uint64_t round_trips = 0;  // a write followed by waiting for its answer
        uint64_t purges = 0;
        uint64_t samples = 0;                   // bit-bang samples written
        uint64_t page_retries = 0;              // fast pages sent again: the flash was still busy
        uint64_t fallbacks = 0;                 // fast transport given up for the compatible one
        std::chrono::nanoseconds usb_time{0};   // inside USB calls and waiting for answers
        uint64_t busy_polls = 0;                // status reads that found the flash busy
        std::chrono::nanoseconds busy_wait{0};  // pauses between those status reads
    };

    using ProgressCallback = std::function<void(State, int, int)>;
    using LogCallback = std::function<void(const std::string&)>;

    FtdiFlash(int vendor, int product, int interface_selector, int index, unsigned mode);
    FtdiFlash(int vendor, int product, int interface_selector, const std::string& location,
              unsigned mode);
    ~FtdiFlash();

    FtdiFlash(const FtdiFlash&) = delete;
    FtdiFlash& operator=(const FtdiFlash&) = delete;

    void set_progress_callback(ProgressCallback callback);
    // Lines worth a user's log (the fallback of the fast transport); by
    // default they go to standard output.
    void set_log_callback(LogCallback callback);
    // Bit-bang only; the compatible transport unless set.
    void set_transport(Transport transport) { m_transport = transport; }
    // After a fallback: compatible.
    Transport transport() const { return m_transport; }
    void set_wait_limits(const WaitLimits& limits) { m_wait_limits = limits; }
    const Statistics& statistics() const { return m_statistics; }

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
    void flash_wait(std::chrono::milliseconds limit);
    uint8_t recv_byte();
    void xfer_spi_bitbang(const uint8_t* out, uint8_t* in, int n);
    // Samples for n bytes: 16 per byte and one closing sample.
    std::vector<uint8_t> spi_bitbang_encode(const uint8_t* out, int n) const;

private:
    // The fast transport found the samples it read back not to match what it
    // wrote, or a page not accepted; `good` leading samples were confirmed.
    struct FastFault : std::runtime_error {
        FastFault(const std::string& why, std::size_t good_samples)
            : std::runtime_error(why), good(good_samples) {}
        std::size_t good;
    };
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
    void write_single_byte(uint8_t byte);
    void read_exact(uint8_t* buffer, int n);
    uint8_t gpio_sample(bool cs_high, bool reset_high) const;
    // spi_bitbang_encode's samples, added to the end of `samples`.
    void append_encoded(std::vector<uint8_t>& samples, const uint8_t* out, int n) const;
    void purge();

    // Fast transport.
    std::size_t append_transaction(std::vector<uint8_t>& stream, const uint8_t* bytes, int n) const;
    uint8_t decode_byte(const std::vector<uint8_t>& echo, std::size_t at, int index) const;
    // Sends the samples (padded to whole USB packets) and fills `echo` with
    // what came back; a mismatch throws FastFault once every sample is sent.
    // `unit_ends` (ascending, each unit at most a few KiB): the samples up
    // to each of these offsets go in one USB write; elsewhere writes are cut
    // as it suits.
    void exchange(std::vector<uint8_t> samples, std::vector<uint8_t>& echo,
                  const std::vector<std::size_t>& unit_ends = {});
    // At the end of a phase: a byte still coming back is a stray one.
    void expect_quiet();
    void read_fast(unsigned address, uint8_t* data, unsigned n);
    void fall_back(const std::string& why);
    uint8_t read_status_fast();
    void wait_ready_fast(std::chrono::milliseconds limit, std::chrono::milliseconds interval);
    void erase_sector_fast(unsigned address);
    void erase_sector_compatible(unsigned address);
    void program_page_compatible(const Page& page);
    // Programs the pages, each once; `done` counts the bytes of the pages
    // programmed and is what the progress reports.
    void write_pages_fast(std::vector<Page>& pages, unsigned& done, unsigned length);
    bool verify_chunk(unsigned address, const uint8_t* expected, unsigned n);
    bool fast() const { return bitbang() && m_transport == Transport::fast; }

    void trace(const char* text) const;
    void trace_data(const uint8_t* data, int n) const;
    bool tracing() const { return (m_mode & kModeTrace) != 0; }
    bool bitbang() const { return (m_mode & kModeSyncBitbang) != 0; }

    int32_t m_pins[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t m_direction = 0x4F;
    uint32_t m_mode = 0;
    uint8_t m_saved_latency = 0;
    bool m_latency_saved = false;
    bool m_opened = false;
    std::unique_ptr<ftdi_context, ContextDeleter> m_ftdi;
    ProgressCallback m_progress_callback = [](State, int, int) {};
    LogCallback m_log;
    Transport m_transport = Transport::compatible;
    int m_settle_polls = 32;  // status reads streamed before each fast page
    WaitLimits m_wait_limits;
    Statistics m_statistics;
};
