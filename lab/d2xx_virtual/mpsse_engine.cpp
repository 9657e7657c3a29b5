/*
 * Interprets the bytes written in MPSSE mode as commands and plays them out on simulated pins.
 * consume() collects the bytes, cuts off each complete command with command_length() and passes it
 * to execute(); clocked data goes on through clock_data() to clock_bit(), which hands the peer one
 * pin sample per clock edge through drive(). Pin values, directions and the peer's last answer
 * persist between commands, so the clock level left by command 0x80 decides how later data
 * commands are clocked.
 */
#include "lab/d2xx_virtual/mpsse_engine.h"

namespace d2xx_virtual {
namespace {

constexpr uint8_t kSck = 0x01;   // ADBUS0
constexpr uint8_t kDout = 0x02;  // ADBUS1
constexpr uint8_t kDin = 0x04;   // ADBUS2

// Opcode bits of the clocked data commands.
constexpr uint8_t kWriteFalling = 0x01;
// Set, the length field counts bits within one byte; clear, it is a 16-bit count of bytes.
constexpr uint8_t kBitMode = 0x02;
constexpr uint8_t kReadFalling = 0x04;
constexpr uint8_t kLsbFirst = 0x08;
constexpr uint8_t kWrite = 0x10;
constexpr uint8_t kRead = 0x20;

// 0x31 qualifies, with both transfer bits set. 0x80 fails the mask, and 0x01 names an edge but no
// transfer.
bool is_clocked_data(uint8_t opcode) {
    return (opcode & 0xC0) == 0 && (opcode & (kWrite | kRead)) != 0;
}

}  // namespace

// Also drops a half-received command. All pins become inputs that read high until a peer answers;
// m_bad_commands keeps its count.
void StandardMpsseEngine::reset() {
    m_pending.clear();
    m_low_value = m_low_direction = 0;
    m_high_value = m_high_direction = 0;
    m_inputs = 0xFF;
    m_loopback = false;
    m_divide_by_5 = true;
    m_divisor = 0;
}

// After a reset this is 12 MHz / 2 = 6 MHz; divisor 2 on the 60 MHz base gives 10 MHz. The value
// is for information: clock_bit() does not wait.
uint32_t StandardMpsseEngine::clock_hz() const {
    const uint32_t base = m_divide_by_5 ? 12'000'000 : 60'000'000;
    return base / ((1u + m_divisor) * 2u);
}

// Returns 0 while the command at the front is incomplete. `pending` must not be empty. Opcodes
// without a case here, unknown ones included, count as one byte, so decoding resumes at the byte
// after them.
std::size_t StandardMpsseEngine::command_length(std::span<const uint8_t> pending) const {
    const uint8_t opcode = pending[0];
    std::size_t length = 1;
    if (is_clocked_data(opcode)) {
        if (opcode & kBitMode) {
            length = (opcode & kWrite) ? 3 : 2;
        } else {
            if (pending.size() < 3)
                return 0;
            // The field holds the count less one, low byte first: 0x03 0x00 means four data bytes,
            // so a write is complete at 3 + 4 = 7 bytes. A pure read carries no data and is
            // complete at 3.
            const std::size_t n = (std::size_t{pending[1]} | (std::size_t{pending[2]} << 8)) + 1;
            length = 3 + ((opcode & kWrite) ? n : 0);
        }
    } else if (opcode == 0x80 || opcode == 0x82 || opcode == 0x86) {
        length = 3;
    }
    return pending.size() >= length ? length : 0;
}

void StandardMpsseEngine::consume(std::span<const uint8_t> commands, std::vector<uint8_t>& to_host,
                                  PinPeer* pins) {
    m_pending.insert(m_pending.end(), commands.begin(), commands.end());
    std::size_t start = 0;
    while (start < m_pending.size()) {
        const std::span<const uint8_t> rest(m_pending.data() + start, m_pending.size() - start);
        const std::size_t length = command_length(rest);
        if (length == 0)
            break;  // the rest of the command comes with a later write
        execute(rest.first(length), to_host, pins);
        start += length;
    }
    // Only the unfinished tail stays. If a write ends after 0x80 0x08, both bytes wait here until
    // the direction byte arrives.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(start));
}

void StandardMpsseEngine::execute(std::span<const uint8_t> command, std::vector<uint8_t>& to_host,
                                  PinPeer* pins) {
    const uint8_t opcode = command[0];
    if (is_clocked_data(opcode))
        return clock_data(command, to_host, pins);
    switch (opcode) {
        case 0x80:
            m_low_value = command[1];
            m_low_direction = command[2];
            // Driven only after both fields are set, so the peer never sees the new value with the
            // old direction.
            drive(pins);
            return;
        case 0x81:
            // Outputs read back their latch, inputs the level from the last drive; no new sample
            // is taken. Value 0x08, direction 0x0B and inputs 0xF4 give 0xFC.
            to_host.push_back(static_cast<uint8_t>((m_low_value & m_low_direction) |
                                                   (m_inputs & ~m_low_direction)));
            return;
        case 0x82:
            m_high_value = command[1];
            m_high_direction = command[2];
            return;
        case 0x83:
            // Nothing is wired to the high byte: inputs float high.
            to_host.push_back(static_cast<uint8_t>((m_high_value & m_high_direction) |
                                                   (0xFF & ~m_high_direction)));
            return;
        case 0x84:
            m_loopback = true;
            return;
        case 0x85:
            m_loopback = false;
            return;
        case 0x86:
            m_divisor = static_cast<uint16_t>(command[1] | (command[2] << 8));
            return;
        case 0x87:
            return;  // every answer is handed over at once here
        case 0x8A:
            m_divide_by_5 = false;
            return;
        case 0x8B:
            m_divide_by_5 = true;
            return;
        default:
            // The 0xFA and opcode pair lets a host find its place in the stream: it sends an
            // invalid opcode such as 0xAA and looks for 0xFA 0xAA.
            ++m_bad_commands;
            to_host.push_back(0xFA);
            to_host.push_back(opcode);
            return;
    }
}

void StandardMpsseEngine::clock_data(std::span<const uint8_t> command,
                                     std::vector<uint8_t>& to_host, PinPeer* pins) {
    const uint8_t opcode = command[0];
    const bool lsb_first = (opcode & kLsbFirst) != 0;
    // A short transfer leaves its bits at the end they were shifted in from: receiving 1, 0, 1
    // gives 0x05 with the most significant bit first, but 0xA0 with the least significant first.
    auto shift_byte = [&](uint8_t out, unsigned bits) {
        uint8_t in = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const bool out_bit = lsb_first ? (out >> i) & 1 : (out >> (7 - i)) & 1;
            const bool in_bit = clock_bit(opcode, out_bit, pins);
            // The receive register shifts towards the far end, as on the chip.
            in = lsb_first ? static_cast<uint8_t>((in >> 1) | (in_bit ? 0x80 : 0))
                           : static_cast<uint8_t>((in << 1) | (in_bit ? 1 : 0));
        }
        return in;
    };

    if (opcode & kBitMode) {
        const unsigned bits = (command[1] & 0x07) + 1u;
        const uint8_t out = (opcode & kWrite) ? command[2] : 0;
        const uint8_t in = shift_byte(out, bits);
        if (opcode & kRead)
            to_host.push_back(in);
        return;
    }
    const std::size_t n = (std::size_t{command[1]} | (std::size_t{command[2]} << 8)) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        // In a pure read the zero never reaches the pin, as clock_bit() ignores the output bit
        // without kWrite. The index stays in range because command_length() waited for all n
        // bytes.
        const uint8_t out = (opcode & kWrite) ? command[3 + i] : 0;
        const uint8_t in = shift_byte(out, 8);
        if (opcode & kRead)
            to_host.push_back(in);
    }
}

bool StandardMpsseEngine::clock_bit(uint8_t opcode, bool out_bit, PinPeer* pins) {
    // One bit is two clock edges away from the idle level and back; data out
    // changes at the write edge, data in is taken at the read edge from the
    // level present just before it.
    const bool idle_high = (m_low_value & kSck) != 0;
    bool in_bit = true;
    for (int phase = 0; phase < 2; ++phase) {
        // With the clock idling low, phase 0 is the rising edge and phase 1 the falling one;
        // idling high swaps them.
        const bool falling = (phase == 0) == idle_high;
        if ((opcode & kWrite) && falling == ((opcode & kWriteFalling) != 0))
            m_low_value =
                static_cast<uint8_t>(out_bit ? (m_low_value | kDout) : (m_low_value & ~kDout));
        // This must come before the drive below, while m_inputs still holds the peer's answer to
        // the previous sample. Loopback takes the output latch instead, though the peer is still
        // driven.
        if ((opcode & kRead) && falling == ((opcode & kReadFalling) != 0))
            in_bit = m_loopback ? (m_low_value & kDout) != 0 : (m_inputs & kDin) != 0;
        // Toggled once per phase, so the clock is back at its idle level after each bit.
        m_low_value = static_cast<uint8_t>(m_low_value ^ kSck);
        drive(pins);
    }
    return in_bit;
}

// Input pins are passed as 0; the direction mask tells them from outputs driven low. Without a
// peer the inputs keep their last value, 0xFF after a reset.
void StandardMpsseEngine::drive(PinPeer* pins) {
    if (pins)
        m_inputs =
            pins->on_sample(static_cast<uint8_t>(m_low_value & m_low_direction), m_low_direction);
}

}  // namespace d2xx_virtual
