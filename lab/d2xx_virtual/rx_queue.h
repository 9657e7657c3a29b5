#pragma once
// Bytes on their way from a virtual chip to the host, each with the time it
// becomes readable.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace d2xx_virtual::detail {

// Oldest first. Bytes that become readable together (one USB packet, or all
// of one delivery without the time model) share one run, so the time model's
// echo of synchronous bit-bang, millions of samples, costs a copy per byte
// and a little per packet. Both vectors have a moving head.
class RxQueue {
public:
    using Clock = std::chrono::steady_clock;

    std::size_t size() const { return m_bytes.size() - m_byte_head; }
    bool empty() const { return size() == 0; }

    // Appends bytes that become readable at `visible`; by_timer: they leave
    // in a packet the latency timer sends.
    void push_back(std::span<const uint8_t> bytes, Clock::time_point visible, bool by_timer);
    // Gives the newest n bytes (fewer when fewer are queued) a new time.
    void retime_back(std::size_t n, Clock::time_point visible, bool by_timer);

    // Of the byte at `index` (< size()).
    Clock::time_point visible(std::size_t index) const { return run_of(index).visible; }
    bool by_timer(std::size_t index) const { return run_of(index).by_timer; }
    // How many leading bytes are readable at `now`; a byte is readable only
    // after every byte before it.
    std::size_t readable(Clock::time_point now) const;

    // Moves the oldest n bytes (n <= size()) to `out`.
    void pop_front(uint8_t* out, std::size_t n);
    void clear();

private:
    struct Run {
        std::size_t count;
        Clock::time_point visible;
        bool by_timer;
    };
    const Run& run_of(std::size_t index) const;

    std::vector<uint8_t> m_bytes;
    std::size_t m_byte_head = 0;
    std::vector<Run> m_runs;
    std::size_t m_run_head = 0;
    std::size_t m_front_taken = 0;  // bytes of the oldest run already popped
};

}  // namespace d2xx_virtual::detail
