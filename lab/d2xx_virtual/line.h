#pragma once
// Serial line settings as a virtual interface and its peers see them, and the
// wire model that turns a byte stream sent with one setting into what a UART
// with another setting would receive.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace d2xx_virtual {

// Codes as in D2XX: stop_bits 0 = one, 2 = two; parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
struct LineSettings {
    uint32_t baud = 9600;
    uint8_t data_bits = 8;
    uint8_t stop_bits = 0;
    uint8_t parity = 0;

    bool operator==(const LineSettings&) const = default;
};

// The 115200 8N1 and 8E1 settings the maker's devices use.
constexpr LineSettings line_8n1(uint32_t baud = 115200) {
    return {baud, 8, 0, 0};
}
constexpr LineSettings line_8e1(uint32_t baud = 115200) {
    return {baud, 8, 0, 2};
}

// Everything about the line a byte-stream peer may look at.
struct LineState {
    LineSettings settings;
    bool rts = false;
    bool dtr = false;

    bool operator==(const LineState&) const = default;
};

// Bits on the wire for one character: start, data, parity, stop.
unsigned frame_bits(const LineSettings& s);

// Time the wire needs for `bytes` characters back to back.
std::chrono::nanoseconds wire_time(const LineSettings& s, std::size_t bytes);

// What a receiver set to `to` makes of characters sent back to back with
// `from`: the frames are laid out bit by bit on an idle-high line; the
// receiver starts a character at each falling edge and samples the middle of
// each of its own bits. Equal settings give the bytes unchanged; a wrong rate
// gives misframed, shifted or lost characters, as on a real line. Parity and
// framing errors are not flagged (the chip hands such characters on, as FTDI
// chips do), so a longer frame sent to a shorter receiver (8E1 to 8N1) can
// still arrive intact while the other way round gives garbage.
std::vector<uint8_t> uart_transcode(std::span<const uint8_t> bytes, const LineSettings& from,
                                    const LineSettings& to);

}  // namespace d2xx_virtual
