#pragma once
// The MPSSE engine of the virtual FT2232H/FT4232H/FT232H: the command
// processor behind bit mode 2. It keeps the low byte of GPIO levels and
// directions and moves the pins of the attached pin peer for every clock edge:
// ADBUS0 is the clock, ADBUS1 data out, ADBUS2 data in.
//
// Understood: set and read the low byte (0x80, 0x81), set and read the high
// byte (0x82, 0x83, no pins behind it), clocked data in byte and bit units in
// every edge and bit-order combination (0x10-0x3F with bit 7 clear), loopback
// on and off (0x84, 0x85), divisor (0x86), send immediate (0x87), divide-by-5
// off and on (0x8A, 0x8B). Any other opcode is answered as the chip does:
// 0xFA followed by the opcode.
#include <cstdint>
#include <span>
#include <vector>

#include "lab/d2xx_virtual/mpsse.h"

namespace d2xx_virtual {

class StandardMpsseEngine : public MpsseEngine {
public:
    void reset() override;
    void consume(std::span<const uint8_t> commands, std::vector<uint8_t>& to_host,
                 PinPeer* pins) override;

    // The SPI clock the divisor and prescaler give, in hertz.
    uint32_t clock_hz() const;
    uint8_t low_value() const { return m_low_value; }
    uint8_t low_direction() const { return m_low_direction; }
    uint64_t bad_commands() const { return m_bad_commands; }

private:
    // Length of the complete command at the start of `pending`, 0 when more bytes are needed.
    std::size_t command_length(std::span<const uint8_t> pending) const;
    void execute(std::span<const uint8_t> command, std::vector<uint8_t>& to_host, PinPeer* pins);
    void clock_data(std::span<const uint8_t> command, std::vector<uint8_t>& to_host, PinPeer* pins);
    bool clock_bit(uint8_t opcode, bool out_bit, PinPeer* pins);
    void drive(PinPeer* pins);

    std::vector<uint8_t> m_pending;
    uint8_t m_low_value = 0;
    uint8_t m_low_direction = 0;
    uint8_t m_high_value = 0;
    uint8_t m_high_direction = 0;
    uint8_t m_inputs = 0xFF;  // levels the peer drove after the last step
    bool m_loopback = false;
    bool m_divide_by_5 = true;  // the power-on state of the high-speed chips
    uint16_t m_divisor = 0;
    uint64_t m_bad_commands = 0;
};

}  // namespace d2xx_virtual
