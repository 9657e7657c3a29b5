#pragma once
// The time of a bit-bang sample on the wire, for whatever hangs on the pins.
// A virtual chip with its time model on hands samples to a pin peer ahead of
// their wire time (they wait in its transmit FIFO); a peer that keeps time
// (a flash busy for a while) reads its clock here so that it sees each sample
// when the wire carries it.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace d2xx_virtual {

// A run of samples handed to a pin peer at once: sample i of the run is on
// the wire at first + i * spacing. While a timed run is in scope on a thread,
// sample_time() there is the wire time of the run's current sample, which the
// peer moves on with at(i) (one store, no lookup per sample).
class SampleRun {
public:
    using Clock = std::chrono::steady_clock;
    // An untimed run leaves sample_time() at the steady clock's now.
    SampleRun(Clock::time_point first, std::chrono::nanoseconds spacing, bool timed);
    ~SampleRun();
    SampleRun(const SampleRun&) = delete;
    SampleRun& operator=(const SampleRun&) = delete;

    void at(std::size_t index) { m_index = index; }
    Clock::time_point time() const {
        return m_first + m_spacing * static_cast<std::int64_t>(m_index);
    }

private:
    Clock::time_point m_first;
    std::chrono::nanoseconds m_spacing;
    std::size_t m_index = 0;
    bool m_timed;
};

// Within a timed SampleRun: the wire time of its current sample. Otherwise
// the steady clock's now.
std::chrono::steady_clock::time_point sample_time();

}  // namespace d2xx_virtual
