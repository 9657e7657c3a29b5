/*
 * Stores the bytes flat in one vector and their times as run lengths in another, so the counts of
 * the live runs, less m_front_taken, must add up to size(). push_back() and retime_back() work at
 * the tail and pop_front() at the head; each has to change bytes and runs in step.
 */
#include "lab/d2xx_virtual/rx_queue.h"

#include <algorithm>
#include <cstring>

namespace d2xx_virtual::detail {

void RxQueue::push_back(std::span<const uint8_t> bytes, Clock::time_point visible, bool by_timer) {
    if (bytes.empty())
        return;
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    // Only the newest run may grow: joining an older one would break the byte order.
    if (m_run_head < m_runs.size() && m_runs.back().visible == visible &&
        m_runs.back().by_timer == by_timer)
        m_runs.back().count += bytes.size();
    else
        m_runs.push_back({bytes.size(), visible, by_timer});
}

void RxQueue::retime_back(std::size_t n, Clock::time_point visible, bool by_timer) {
    n = std::min(n, size());
    if (n == 0)
        return;
    // The runs that hold the newest n bytes become one; a run only partly
    // among them is split.
    std::size_t covered = 0;
    std::size_t first = m_runs.size();
    while (covered < n) {
        --first;
        // The oldest run still counts its popped bytes, so they are taken off here.
        const std::size_t left =
            first == m_run_head ? m_runs[first].count - m_front_taken : m_runs[first].count;
        covered += left;
    }
    // With runs of 5 and 3 and n = 4, covered reaches 8 and keep is 4: the first run shrinks to 4
    // and a new run of 4 follows.
    const std::size_t keep = covered - n;  // bytes of runs[first] not among the n
    m_runs.resize(first + 1);
    if (keep > 0) {
        m_runs[first].count = first == m_run_head ? m_front_taken + keep : keep;
        m_runs.push_back({n, visible, by_timer});
    } else {
        m_runs[first].count = first == m_run_head ? m_front_taken + n : n;
        m_runs[first].visible = visible;
        m_runs[first].by_timer = by_timer;
    }
}

const RxQueue::Run& RxQueue::run_of(std::size_t index) const {
    std::size_t r = m_run_head;
    // Makes the index relative to the start of the oldest run, popped bytes included.
    index += m_front_taken;
    while (index >= m_runs[r].count) {
        index -= m_runs[r].count;
        ++r;
    }
    return m_runs[r];
}

std::size_t RxQueue::readable(Clock::time_point now) const {
    std::size_t n = 0;
    // Stops at the first run not yet due, even if a later one is.
    for (std::size_t r = m_run_head; r < m_runs.size() && m_runs[r].visible <= now; ++r)
        n += m_runs[r].count;
    return n -
           (m_run_head < m_runs.size() && m_runs[m_run_head].visible <= now ? m_front_taken : 0);
}

void RxQueue::pop_front(uint8_t* out, std::size_t n) {
    if (n == 0)
        return;
    std::memcpy(out, m_bytes.data() + m_byte_head, n);
    m_byte_head += n;
    std::size_t left = n;
    while (left > 0) {
        const std::size_t in_run = m_runs[m_run_head].count - m_front_taken;
        if (left < in_run) {
            m_front_taken += left;
            break;
        }
        left -= in_run;
        m_front_taken = 0;
        ++m_run_head;
    }
    if (m_byte_head == m_bytes.size()) {
        clear();
        return;
    }
    // Drop what was read once it is the larger part, so memory stays bounded.
    if (m_byte_head >= 4096 && 2 * m_byte_head >= m_bytes.size()) {
        // At least half is dropped, so the erase moves no more bytes than it removes.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_byte_head));
        m_byte_head = 0;
    }
    if (m_run_head >= 64 && 2 * m_run_head >= m_runs.size()) {
        m_runs.erase(m_runs.begin(), m_runs.begin() + static_cast<std::ptrdiff_t>(m_run_head));
        m_run_head = 0;
    }
}

void RxQueue::clear() {
    m_bytes.clear();
    m_byte_head = 0;
    m_runs.clear();
    m_run_head = 0;
    m_front_taken = 0;
}

}  // namespace d2xx_virtual::detail
