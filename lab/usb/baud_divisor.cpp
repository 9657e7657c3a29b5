/*
 * Turns the register into a rate by counting the divisor in eighths and dividing with rounding.
 */
#include "lab/usb/baud_divisor.h"

namespace korvan::usb_lab {

uint32_t decode_baud_rate(const BaudDivisor& divisor, bool high_speed_chip) {
    // Fraction code -> eighths, as FTDI's application note on baud rates lists it.
    static constexpr uint32_t eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const uint32_t whole = divisor.value & 0x3FFF;
    const uint32_t code = ((divisor.value >> 14) & 0x3) | ((divisor.index >> 8 & 0x1) << 2);
    const bool fast_reference = high_speed_chip && (divisor.index >> 8 & 0x2);
    const uint64_t reference = fast_reference ? 12'000'000 : 3'000'000;
    // This case also keeps the division below from meeting a zero divisor.
    if (code == 0 && whole == 0)
        return static_cast<uint32_t>(reference);
    if (code == 0 && whole == 1)
        return static_cast<uint32_t>(reference * 2 / 3);
    // Value 0x4138 is 312 with code 1, four eighths: 312 * 8 + 4 = 2500, and 24000000 / 2500 gives
    // 9600.
    const uint64_t in_eighths = whole * 8 + eighths[code];
    return static_cast<uint32_t>((reference * 8 + in_eighths / 2) / in_eighths);
}

}  // namespace korvan::usb_lab
