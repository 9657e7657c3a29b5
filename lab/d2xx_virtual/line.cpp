#include "lab/d2xx_virtual/line.h"

#include <algorithm>

namespace d2xx_virtual {
namespace {

unsigned data_bits_of(const LineSettings& s) {
    return s.data_bits == 7 ? 7u : 8u;
}
unsigned stop_bits_of(const LineSettings& s) {
    return s.stop_bits == 2 ? 2u : 1u;
}

bool parity_bit(uint8_t value, unsigned data_bits, uint8_t parity) {
    unsigned ones = 0;
    for (unsigned i = 0; i < data_bits; ++i)
        ones += (value >> i) & 1u;
    switch (parity) {
        case 1:
            return (ones % 2) == 0;  // odd: make the total odd
        case 2:
            return (ones % 2) == 1;  // even
        case 3:
            return true;  // mark
        default:
            return false;  // space
    }
}

}  // namespace

unsigned frame_bits(const LineSettings& s) {
    return 1 + data_bits_of(s) + (s.parity != 0 ? 1 : 0) + stop_bits_of(s);
}

std::chrono::nanoseconds wire_time(const LineSettings& s, std::size_t bytes) {
    if (s.baud == 0)
        return std::chrono::nanoseconds(0);
    const auto bits = static_cast<long double>(frame_bits(s)) * static_cast<long double>(bytes);
    return std::chrono::nanoseconds(static_cast<int64_t>(bits * 1e9L / s.baud));
}

std::vector<uint8_t> uart_transcode(std::span<const uint8_t> bytes, const LineSettings& from,
                                    const LineSettings& to) {
    const uint8_t mask_to = data_bits_of(to) == 7 ? 0x7F : 0xFF;
    if (from == to) {
        std::vector<uint8_t> out(bytes.begin(), bytes.end());
        if (mask_to != 0xFF)
            for (auto& b : out)
                b &= mask_to;
        return out;
    }
    if (from.baud == 0 || to.baud == 0 || bytes.empty())
        return {};

    // The sender's bit stream, idle high around it.
    std::vector<bool> line;
    line.reserve(bytes.size() * frame_bits(from));
    const unsigned from_bits = data_bits_of(from);
    for (uint8_t b : bytes) {
        line.push_back(false);
        for (unsigned i = 0; i < from_bits; ++i)
            line.push_back((b >> i) & 1u);
        if (from.parity != 0)
            line.push_back(parity_bit(b, from_bits, from.parity));
        for (unsigned i = 0; i < stop_bits_of(from); ++i)
            line.push_back(true);
    }

    // Time in units of 1 / (from.baud * to.baud) seconds, so both bit widths are integers.
    const uint64_t sender_bit = to.baud;
    const uint64_t receiver_bit = from.baud;
    const uint64_t end = line.size() * sender_bit;
    auto level = [&](uint64_t t) {
        const uint64_t index = t / sender_bit;
        return index >= line.size() ? true : static_cast<bool>(line[index]);
    };
    // The next falling edge at or after t: a receiver that finds the line low
    // (a framing error) first waits for it to go high again.
    auto next_start = [&](uint64_t t) {
        uint64_t index = t / sender_bit;
        if (index < line.size() && !line[index] && t > index * sender_bit)
            while (index < line.size() && !line[index])
                ++index;
        while (index < line.size() && line[index])
            ++index;
        return index >= line.size() ? end : std::max(t, index * sender_bit);
    };

    const unsigned to_bits = data_bits_of(to);
    const unsigned body_bits = 1 + to_bits + (to.parity != 0 ? 1 : 0);
    std::vector<uint8_t> out;
    uint64_t t = 0;
    while (true) {
        const uint64_t start = next_start(t);
        if (start >= end)
            break;
        if (level(start + receiver_bit / 2)) {  // a glitch, not a start bit
            t = start + receiver_bit / 2 + 1;
            continue;
        }
        uint8_t value = 0;
        for (unsigned i = 0; i < to_bits; ++i)
            if (level(start + (i + 1) * receiver_bit + receiver_bit / 2))
                value |= static_cast<uint8_t>(1u << i);
        out.push_back(value);
        // Resume looking for the next start bit from the middle of the stop bit.
        t = start + body_bits * receiver_bit + receiver_bit / 2;
    }
    return out;
}

}  // namespace d2xx_virtual
