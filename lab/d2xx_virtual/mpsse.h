#pragma once
// The hook for the chip's MPSSE engine. In bit mode 2 every byte the host
// writes to an interface goes to the engine attached to it; the engine answers
// with the bytes the host will read and may drive the interface's pin peer.
#include <cstdint>
#include <span>
#include <vector>

#include "lab/d2xx_virtual/peers.h"

namespace d2xx_virtual {

class MpsseEngine {
public:
    virtual ~MpsseEngine() = default;

    // The interface entered MPSSE mode (or was reset while in it): start from
    // the chip's power-on state.
    virtual void reset() {}
    // Consumes the next written bytes; commands may span calls. Appends what
    // the chip returns to `to_host`. `pins` is the interface's pin peer, or
    // null when none is attached. Calls are serialised per interface.
    virtual void consume(std::span<const uint8_t> commands, std::vector<uint8_t>& to_host,
                         PinPeer* pins) = 0;
};

}  // namespace d2xx_virtual
