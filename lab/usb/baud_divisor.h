#pragma once
// The FTDI baud rate register: a 14-bit integer divisor, a 3-bit fraction in
// eighths and, on the high-speed chips, a bit that switches the reference from
// 3 MHz (48 MHz / 16) to 12 MHz (120 MHz / 10). The host sends it in the
// value and index of the set-baud-rate request.
#include <cstdint>

namespace korvan::usb_lab {

struct BaudDivisor {
    uint16_t value = 0;  // bits 0..13 integer part, 14..15 low fraction bits
    uint16_t index = 0;  // high byte: bit 0 high fraction bit, bit 1 12 MHz reference
};

// The rate the chip's UART runs at for this register, in bits per second.
// Divisors 0 and 1 are the special cases of the data sheets: the reference
// itself, and two thirds of it.
uint32_t decode_baud_rate(const BaudDivisor& divisor, bool high_speed_chip);

}  // namespace korvan::usb_lab
