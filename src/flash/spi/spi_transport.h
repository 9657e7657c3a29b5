#pragma once
// How the SPI programmer's bytes reach the flash: one interface, several
// ways over the FTDI chip (synchronous bit-bang one chunk at a time, the same
// streamed in long blocks, or the MPSSE engine). The programmer (FtdiFlash)
// keeps the flash commands and hands them to whichever transport it holds;
// falling back means holding another one on the same open interface.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct ftdi_context;

namespace spi_flash {

// How long a wait on the chip may last before it counts as a failure. Above
// the worst case of common SPI NOR parts (a 64 KB sector erase takes up to
// about 2 s, a page up to 5 ms); a flash that stays busy longer, a dead or an
// unplugged chip must not hang the update.
struct WaitLimits {
    std::chrono::milliseconds erase{10000};    // one 64 KB sector erase
    std::chrono::milliseconds program{2000};   // one page program, and anything else busy
    std::chrono::milliseconds transfer{5000};  // echo of written samples, one read byte
};

// Where the time goes, for benchmarks and diagnostics.
struct TransferStatistics {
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

// The open interface and its wiring, shared by the programmer and its
// transports (which never outlive it).
struct SpiPort {
    ftdi_context* ftdi = nullptr;
    // Bit of each signal in bit-bang: 0 SCK, 1 reset, 2 chip select, 3
    // inverted reset, 4 MISO, 6 MOSI.
    std::array<int32_t, 8> pins{0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t direction = 0x4F;
    uint8_t last_output = 0;  // the last bit-bang sample written
    WaitLimits limits;
    TransferStatistics statistics;

    uint8_t bit(int signal) const { return static_cast<uint8_t>(1u << pins[signal]); }
    // The bit-bang sample for chip select and reset levels outside a transfer.
    uint8_t gpio_sample(bool cs_high, bool reset_high) const;
    // The samples of a transfer: per byte, per bit from the most significant,
    // MOSI with SCK low then high; chip select and reset low, the inverted
    // reset high; one closing sample with SCK low.
    void append_encoded(std::vector<uint8_t>& samples, const uint8_t* out, int n) const;
    // Both buffers of the interface emptied.
    void purge();
    // Exactly n bytes, waiting for them up to the transfer limit.
    void read_exact(uint8_t* buffer, int n);
};

// One command with chip select low around it: `out` is clocked out, then as
// many zero bytes as `read` asks, whose answer lands in `in`.
struct SpiCommand {
    std::vector<uint8_t> out;
    std::size_t read = 0;
    std::vector<uint8_t> in;
};

class SpiTransport {
public:
    // A streaming transport read back something other than what it wrote:
    // the first `done` commands were carried out and their answers hold.
    class Fault : public std::runtime_error {
    public:
        Fault(const std::string& why, std::size_t done_commands)
            : std::runtime_error(why), done(done_commands) {}
        std::size_t done;
    };

    explicit SpiTransport(SpiPort& port) : m_port(port) {}
    virtual ~SpiTransport() = default;
    SpiTransport(const SpiTransport&) = delete;
    SpiTransport& operator=(const SpiTransport&) = delete;

    // Chip select and FPGA reset levels between commands.
    virtual void set_gpio(bool cs_high, bool reset_high) = 0;
    // Clocks n bytes out with chip select as set; with `in`, the bytes clocked
    // in replace it.
    virtual void transfer(const uint8_t* out, uint8_t* in, int n) = 0;
    // Each command framed by chip select, the FPGA held in reset. Streaming
    // transports send them all at once and may throw Fault.
    virtual void run(std::span<SpiCommand> commands);
    // Whether run() streams: the programmer then hands it whole batches.
    virtual bool streams() const { return false; }
    // A phase (erase, write, verify) begins and ends; a streaming transport
    // checks at the end that nothing came back beyond its samples.
    virtual void begin_phase() {}
    virtual void end_phase() {}

protected:
    SpiPort& m_port;
};

}  // namespace spi_flash
