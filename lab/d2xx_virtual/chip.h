#pragma once
// Virtual FTDI chips: the in-process bus that our "virtual" D2XX backend
// enumerates and opens. A test or the lab plugs chips in, attaches peers to
// their interfaces, injects faults and unplugs them again.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lab/d2xx_virtual/line.h"
#include "lab/d2xx_virtual/mpsse.h"
#include "lab/d2xx_virtual/peers.h"

namespace d2xx_virtual {

// D2XX type codes of the chips we model.
enum class ChipType : uint32_t {
    ft232r = 5,   // single interface
    ft2232c = 4,  // FT2232C/D, two interfaces
    ft2232h = 6,  // two interfaces
    ft4232h = 7,  // four interfaces
    ft232h = 8,   // single interface
};

// Interfaces a chip of that type has.
std::size_t interface_count(ChipType type);

struct InterfaceLayout {
    std::string description;  // at most 63 characters are listed
    uint32_t location_id = 0;
    std::string serial;  // at most 15 characters are listed
};

struct ChipLayout {
    ChipType type = ChipType::ft2232h;
    uint16_t vendor = 0x0403;
    uint16_t product = 0x6010;
    std::vector<InterfaceLayout> interfaces;  // one per interface of the type
};

// A chip of `type` named `product`: multi-interface chips get descriptions
// "<product> A", "<product> B", ...; location ids are base_location + 1, + 2, ...
ChipLayout make_chip_layout(ChipType type, const std::string& product, uint32_t base_location,
                            uint16_t vendor = 0x0403, uint16_t product_id = 0x6010);

// Calls that a fault can make fail (bit mask).
enum FailCall : uint32_t {
    fail_open = 1u << 0,
    fail_reset = 1u << 1,
    fail_purge = 1u << 2,
    fail_baud = 1u << 3,
    fail_line = 1u << 4,
    fail_bitmode = 1u << 5,
    fail_latency = 1u << 6,
    fail_timeouts = 1u << 7,
    fail_read = 1u << 8,
    fail_write = 1u << 9,
    fail_modem = 1u << 10,
    fail_queue = 1u << 11,
};

struct Faults {
    bool silence = false;     // nothing the peer sends reaches the host
    bool garbage = false;     // every byte the peer sends arrives as noise
    uint32_t short_read = 0;  // > 0: one FT_Read hands out at most this many bytes
    uint32_t refuse = 0;      // FailCall bits: those calls return FT_IO_ERROR
    // > 0: after this many more bytes towards the host, one stray 0x00 byte
    // joins the receive stream (once).
    uint64_t stray_after = 0;
    // The device node is not the user's (no udev rule): opening fails with
    // FT_DEVICE_NOT_OPENED and FT_GetLastOpenFault says why.
    bool no_access = false;
};

// Observable state of one interface, for tests.
struct InterfaceState {
    bool open = false;
    LineState line;
    uint8_t bit_mode = 0;
    uint8_t direction = 0;
    uint8_t latency_ms = 16;
    uint32_t read_timeout_ms = 0;
    uint32_t write_timeout_ms = 0;
    uint32_t in_transfer_size = 4096;  // of each USB IN request (FT_SetUSBParameters)
    uint64_t bytes_written = 0;        // by the host, all modes
    uint64_t bytes_read = 0;           // by the host
    uint64_t resets = 0;
    uint64_t purges = 0;
    // With the time model: reads that waited for a packet the latency timer
    // sent, and the packets of status bytes alone the chip sent meanwhile
    // while a read waited with no data on its way.
    uint64_t latency_waits = 0;
    uint64_t status_only_packets = 0;
};

class Interface;
class VirtualChip;

// Plugs a chip into the virtual bus; it is listed by the next enumeration.
std::shared_ptr<VirtualChip> plug(ChipLayout layout);
// Unplugs every chip (for test fixtures).
void unplug_all();

class Interface {
public:
    virtual ~Interface() = default;
    virtual const InterfaceLayout& layout() const = 0;
    virtual char letter() const = 0;  // 'A', 'B', ...

    // Attaching replaces the previous peer (which gets on_detach); null detaches.
    virtual void attach(std::shared_ptr<BytePeer> peer) = 0;
    virtual void attach_pins(std::shared_ptr<PinPeer> peer) = 0;
    virtual void attach_mpsse(std::shared_ptr<MpsseEngine> engine) = 0;

    virtual void set_faults(const Faults& faults) = 0;
    virtual Faults faults() const = 0;
    virtual InterfaceState state() const = 0;
};

class VirtualChip {
public:
    virtual ~VirtualChip() = default;
    virtual const ChipLayout& layout() const = 0;
    virtual std::size_t interface_count() const = 0;
    virtual Interface& interface(std::size_t index) = 0;

    // From now on every call on its handles fails and it is no longer listed.
    virtual void unplug() = 0;
    virtual bool plugged() const = 0;

    // Time model: off (default), bytes move at once. On: a written byte
    // reaches the peer after its wire time at the set baud rate and frame size
    // (FT_Write returns when the last byte is on the wire; in bit-bang modes a
    // sample takes 1/baud; in synchronous bit-bang FT_Write returns once its
    // samples fit the transmit FIFO, the pins see each sample at its wire
    // time (d2xx_virtual::sample_time) and its echo arrives then, so the wire
    // time counts once); bytes towards the host reach
    // its receive queue when a USB packet of 510 bytes is full or when the
    // latency timer (16 ms unless set), which restarts with every packet the
    // chip sends, runs out; every control request (purge, reset, bit mode,
    // latency timer, baud rate, line, modem lines) costs 250 us.
    // Always: in synchronous bit-bang the chip clocks a sample only while its
    // 4 KiB receive FIFO has room, and its 4 KiB transmit FIFO holds the rest,
    // so a write that would overfill both waits for the host to read (up to
    // the write timeout; forever without one, as a real chip does).
    virtual void set_time_model(bool enabled) = 0;
    virtual bool time_model() const = 0;

    // The bit-bang sample clock as a multiple of the set baud rate (with the
    // time model on): a sample every 1 / (baud x multiple), never faster than
    // USB 2.0 high-speed bulk transfers carry the samples (and, in
    // synchronous bit-bang, their echo). Default: kBitbangClockMultiple.
    virtual void set_bitbang_clock_multiple(unsigned multiple) = 0;
    virtual unsigned bitbang_clock_multiple() const = 0;
};

// FTDI's documents for the FT2232H name no multiple of the baud rate for its
// bit-bang sample clock (README.md), so a sample takes 1/baud unless a bench
// or test sets another multiple.
inline constexpr unsigned kBitbangClockMultiple = 1;
// What USB 2.0 high-speed bulk transfers move at most: 13 packets of 512
// bytes per 125 us microframe, shared by both directions.
inline constexpr double kUsbHighSpeedBulkBytesPerSecond = 13.0 * 512 * 8000;

// Samples per second a chip clocks in bit-bang at `baud` and `multiple`:
// baud x multiple, capped by what high-speed bulk transfers carry (half of
// it in synchronous bit-bang, where every sample comes back).
double bitbang_sample_rate(uint32_t baud, unsigned multiple, bool synchronous);

// Unplugs its chip when it goes out of scope.
class ScopedChip {
public:
    explicit ScopedChip(ChipLayout layout) : m_chip(plug(std::move(layout))) {}
    ~ScopedChip() {
        if (m_chip)
            m_chip->unplug();
    }
    ScopedChip(const ScopedChip&) = delete;
    ScopedChip& operator=(const ScopedChip&) = delete;

    VirtualChip& operator*() const { return *m_chip; }
    VirtualChip* operator->() const { return m_chip.get(); }
    const std::shared_ptr<VirtualChip>& get() const { return m_chip; }

private:
    std::shared_ptr<VirtualChip> m_chip;
};

}  // namespace d2xx_virtual
