#pragma once
// What can be attached to an interface of a virtual FTDI chip.
//
// BytePeer: the far end of a UART. It sees the line settings and the modem
// lines the host sets and the bytes the host writes, and sends bytes back
// through its HostLink (from its callbacks or from a thread of its own).
//
// PinPeer: whatever hangs on the eight pins in bit-bang mode. Each byte the
// host writes in synchronous bit-bang is one sample; the peer sees it and
// answers with the levels it drives on the pins. The host reads back one
// sample per written byte, taken as FTDI documents it: the chip reads the pins
// before it drives the byte, so each read shows the levels left by the byte
// before (the first one those found when the mode began).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "lab/d2xx_virtual/line.h"
#include "lab/d2xx_virtual/sample_clock.h"

namespace d2xx_virtual {

// The peer's handle on the host side of its interface. Thread-safe; it stays
// usable after the chip is unplugged or the peer detached, when sending does
// nothing.
class HostLink {
public:
    virtual ~HostLink() = default;
    // Queues bytes for the host. With the time model on they reach the host's
    // receive queue after their wire time and the chip's latency timer.
    virtual void send(std::span<const uint8_t> bytes) = 0;
    // The line as the host set it last.
    virtual LineState line() const = 0;
    // Pulls the whole chip off the bus (every host call fails from then on).
    virtual void unplug_chip() = 0;
    virtual bool plugged() const = 0;
};

// The interface owns its peer and never calls it after detaching it. The last
// reference may still be dropped on any thread, so a peer with a thread of its
// own must not assume it is destroyed elsewhere (see lab/device/cli_peer.cpp).
class BytePeer {
public:
    virtual ~BytePeer() = default;

    // The peer's own UART setting: bytes in both directions pass through the
    // wire model between the host's setting and this one, so a mismatch gives
    // garbage. nullopt: the peer takes the host's bytes as written, whatever
    // the setting (bridges, recorders). Called from the host's thread and from
    // whatever thread the peer sends on, so it must be thread-safe.
    virtual std::optional<LineSettings> wire_settings() const { return std::nullopt; }

    // Called once when attached; `link` stays valid for the peer's lifetime.
    virtual void on_attach(std::shared_ptr<HostLink> link) { (void)link; }
    // Called when attachment ends (detach, replacement or unplug).
    virtual void on_detach() {}
    // The host changed baud rate, frame, RTS or DTR.
    virtual void on_line(const LineState& line) { (void)line; }
    // The host reset the chip (FT_ResetDevice).
    virtual void on_reset() {}
    // Bytes the host wrote, as this peer's UART receives them.
    virtual void on_bytes(std::span<const uint8_t> bytes) = 0;
};

class PinPeer {
public:
    virtual ~PinPeer() = default;

    // The host changed the bit mode or direction mask (D2XX mode codes).
    virtual void on_mode(uint8_t mode, uint8_t direction) {
        (void)mode;
        (void)direction;
    }
    // The levels the peer drives on the input pins now, before any further
    // sample (pins it does not drive read high through the chip's pull-ups).
    // Asked when the peer is attached and when the host enters a bit-bang mode.
    virtual uint8_t inputs() const { return 0xFF; }
    // One sample (its wire time: d2xx_virtual::sample_time()): `outputs` are the levels the chip
    // drives on the pins whose bit is set in `direction`. Returns the levels the peer drives on the
    // input pins after seeing this sample (bits of output pins are ignored).
    // The host reads (outputs & direction) | (result & ~direction) with the
    // next sample, in synchronous bit-bang.
    virtual uint8_t on_sample(uint8_t outputs, uint8_t direction) = 0;
    // The samples of one write, in order, as on_sample would see them one by
    // one: the levels driven are bytes[i] & direction, and inputs_after[i]
    // gets the levels the peer drives after sample i. `run` is their wire
    // clock; the peer moves it on with run.at(i) before it handles sample i.
    // A peer with many samples to hear (a flash on a bit-banged SPI bus)
    // overrides this to hear a whole write in one call.
    virtual void on_samples(std::span<const uint8_t> bytes, uint8_t direction,
                            uint8_t* inputs_after, SampleRun& run) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            run.at(i);
            inputs_after[i] = on_sample(static_cast<uint8_t>(bytes[i] & direction), direction);
        }
    }
};

}  // namespace d2xx_virtual
