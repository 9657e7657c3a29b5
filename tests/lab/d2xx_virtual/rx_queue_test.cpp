// The receive queue of a virtual chip: bytes kept in runs that share a
// readable time, retimed when a packet fills, read across run boundaries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lab/d2xx_virtual/rx_queue.h"

using d2xx_virtual::detail::RxQueue;
using namespace std::chrono_literals;

namespace {

const RxQueue::Clock::time_point t0{};

std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string pop(RxQueue& queue, std::size_t n) {
    std::string out(n, '\0');
    queue.pop_front(reinterpret_cast<uint8_t*>(out.data()), n);
    return out;
}

}  // namespace

TEST(RxQueue, RunsAreRetimedSplitAndReadAcrossTheirBoundaries) {
    RxQueue queue;
    queue.push_back(span_of("abc"), t0 + 1ms, false);
    queue.push_back(span_of("de"), t0 + 5ms, true);
    queue.push_back(span_of("fg"), t0 + 5ms, true);  // joins the run before it
    ASSERT_EQ(queue.size(), 7u);
    EXPECT_EQ(queue.readable(t0), 0u);
    EXPECT_EQ(queue.readable(t0 + 1ms), 3u);
    EXPECT_EQ(queue.readable(t0 + 5ms), 7u);
    EXPECT_TRUE(queue.by_timer(3));
    EXPECT_EQ(queue.visible(6), t0 + 5ms);

    // The newest three bytes ("efg") leave earlier, in a full packet; "d"
    // keeps its timer.
    queue.retime_back(3, t0 + 2ms, false);
    EXPECT_EQ(queue.visible(3), t0 + 5ms);
    EXPECT_TRUE(queue.by_timer(3));
    EXPECT_EQ(queue.visible(4), t0 + 2ms);
    EXPECT_FALSE(queue.by_timer(6));
    // A byte is readable only after every byte before it.
    EXPECT_EQ(queue.readable(t0 + 2ms), 3u);

    // Reading part of a run leaves the rest of it with its time.
    EXPECT_EQ(pop(queue, 2), "ab");
    EXPECT_EQ(queue.size(), 5u);
    EXPECT_EQ(queue.readable(t0 + 1ms), 1u);
    EXPECT_EQ(queue.visible(0), t0 + 1ms);
    EXPECT_EQ(queue.visible(1), t0 + 5ms);

    // Retiming more than the first run holds, from inside it: the partly
    // read run gives up its unread bytes too.
    queue.retime_back(5, t0 + 3ms, false);
    EXPECT_EQ(queue.readable(t0 + 3ms), 5u);
    EXPECT_EQ(queue.readable(t0 + 2ms), 0u);
    // More than is queued retimes what there is.
    queue.retime_back(99, t0 + 4ms, true);
    EXPECT_EQ(queue.readable(t0 + 3ms), 0u);
    EXPECT_TRUE(queue.by_timer(4));
    EXPECT_EQ(pop(queue, 5), "cdefg");
    EXPECT_TRUE(queue.empty());

    // An emptied queue starts afresh.
    queue.push_back(span_of("h"), t0 + 9ms, false);
    EXPECT_EQ(queue.readable(t0 + 9ms), 1u);
    EXPECT_EQ(pop(queue, 1), "h");
}

TEST(RxQueue, AStreamLongerThanTheQueueStaysInOrder) {
    // Written in pieces and read in other pieces, as the echo of synchronous
    // bit-bang is; the queue drops what was read as it goes.
    RxQueue queue;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> got;
    uint8_t next = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> piece(333);
        for (auto& b : piece)
            b = next++;
        sent.insert(sent.end(), piece.begin(), piece.end());
        queue.push_back(piece, t0 + std::chrono::milliseconds(round), round % 2 == 0);
        if (round % 3 == 2) {
            std::vector<uint8_t> out(queue.size() - 100);
            queue.pop_front(out.data(), out.size());
            got.insert(got.end(), out.begin(), out.end());
        }
    }
    std::vector<uint8_t> rest(queue.size());
    EXPECT_EQ(queue.readable(t0 + 199ms), rest.size());
    queue.pop_front(rest.data(), rest.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);
}
