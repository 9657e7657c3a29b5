#pragma once
// Programs the SPI NOR flash that holds the FPGA's configuration, through one
// interface of an FTDI chip: either in synchronous bit-bang mode (each written
// byte is one sample of the eight pins) or with the chip's MPSSE engine. While
// it talks to the flash it holds the FPGA in reset through a GPIO line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct ftdi_context;

class FtdiFlash {
public:
    enum class State : int { Erase = 0, Write = 1, Verify = 2, Read = 3 };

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
        uint64_t round_trips = 0;               // a write followed by waiting for its answer
        std::chrono::nanoseconds usb_time{0};   // inside USB calls and waiting for answers
        uint64_t busy_polls = 0;                // status reads that found the flash busy
        std::chrono::nanoseconds busy_wait{0};  // pauses between those status reads
    };

    using ProgressCallback = std::function<void(State, int, int)>;

    FtdiFlash(int vendor, int product, int interface_selector, int index, unsigned mode);
    FtdiFlash(int vendor, int product, int interface_selector, const std::string& location,
              unsigned mode);
    ~FtdiFlash();

    FtdiFlash(const FtdiFlash&) = delete;
    FtdiFlash& operator=(const FtdiFlash&) = delete;

    void set_progress_callback(ProgressCallback callback);
    void set_wait_limits(const WaitLimits& limits) { m_wait_limits = limits; }
    const Statistics& statistics() const { return m_statistics; }

    // Chip select and reset levels, non-zero = high.
    void set_gpio(int cs, int reset);
    void flash_power(bool on);
    void flash_read_id();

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
    struct ContextDeleter {
        void operator()(ftdi_context* context) const;
    };

    void initialise();
    void release() noexcept;
    void command(const uint8_t* out, int n);  // one framed command without answer
    void write_enable();
    void write_single_byte(uint8_t byte);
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
    WaitLimits m_wait_limits;
    Statistics m_statistics;
};
