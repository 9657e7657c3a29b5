#pragma once
// The time of a bit-bang sample on the wire, for whatever hangs on the pins.
// A virtual chip with its time model on hands samples to a pin peer ahead of
// their wire time (they wait in its transmit FIFO); a peer that keeps time
// (a flash busy for a while) reads its clock here so that it sees each sample
// when the wire carries it.
#include <chrono>

namespace d2xx_virtual {

// While a chip hands a sample to a pin peer under the time model: that
// sample's wire time. Otherwise the steady clock's now.
std::chrono::steady_clock::time_point sample_time();

// Set by the chip while it hands samples to a pin peer on this thread: the
// peer's clock reads `*time`, which the chip moves on per sample (one store,
// no lookup per sample). Null ends it.
void set_sample_clock(const std::chrono::steady_clock::time_point* time);

}  // namespace d2xx_virtual
