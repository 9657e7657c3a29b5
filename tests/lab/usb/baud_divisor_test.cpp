// The baud rate register as FTDI's application note lays it out, decoded.
#include <gtest/gtest.h>

#include "lab/usb/baud_divisor.h"

using korvan::usb_lab::BaudDivisor;
using korvan::usb_lab::decode_baud_rate;

TEST(BaudDivisor, DecodesEveryFractionAndTheSpecialDivisors) {
    struct Case {
        BaudDivisor divisor;
        bool high_speed_chip;
        uint32_t rate;
    };
    const Case cases[] = {
        {{0x0000, 0x0000}, true, 3'000'000},   // divisor 0: the reference
        {{0x0001, 0x0000}, true, 2'000'000},   // divisor 1: two thirds of it
        {{0x0000, 0x0200}, true, 12'000'000},  // the same with the 12 MHz reference
        {{0x0001, 0x0200}, true, 8'000'000},
        {{0x4138, 0x0000}, true, 9600},     // 312.5: code 1 is four eighths
        {{0xC068, 0x0200}, true, 115'246},  // 104.125 on 12 MHz: code 3 is one eighth
        {{0x8068, 0x0200}, true, 115'108},  // 104.25: code 2 (two eighths)
        {{0x0068, 0x0300},
         true,
         114'970},  // 104.375: code 4 (three eighths), its high bit in the index
        {{0x0068, 0x0200}, false, 28'846},  // a chip without the fast reference ignores it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.divisor.value << "/" << c.divisor.index);
        EXPECT_EQ(decode_baud_rate(c.divisor, c.high_speed_chip), c.rate);
    }
}
