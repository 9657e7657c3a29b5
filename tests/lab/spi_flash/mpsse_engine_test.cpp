// The virtual chip's MPSSE engine, driving the lab flash wired to its fixed
// pins, and on its own in loopback for the edge and bit-order variants.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lab/d2xx_virtual/mpsse_engine.h"
#include "lab/spi_flash/spi_flash_pins.h"

namespace {

using Bytes = std::vector<uint8_t>;
using d2xx_virtual::StandardMpsseEngine;

class MpsseEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<korvan::lab::SpiNorFlash> flash = std::make_shared<korvan::lab::SpiNorFlash>();
    korvan::lab::SpiFlashPins pins{flash, korvan::lab::mpsse_pin_map()};
    StandardMpsseEngine engine;

    Bytes run(const Bytes& commands) {
        Bytes reply;
        engine.consume(commands, reply, &pins);
        return reply;
    }
    // Chip select low, FPGA held in reset, clock idling high.
    Bytes select() { return {0x80, 0x01, 0x93}; }
    Bytes deselect() { return {0x80, 0x11, 0x93}; }
};

TEST_F(MpsseEngineTest, ReadsJedecIdWithClockIdlingHigh) {
    Bytes commands = deselect();
    for (uint8_t b : select())
        commands.push_back(b);
    for (uint8_t b : {0x31, 0x03, 0x00, 0x9F, 0x00, 0x00, 0x00})
        commands.push_back(static_cast<uint8_t>(b));
    for (uint8_t b : deselect())
        commands.push_back(b);

    EXPECT_EQ(run(commands), (Bytes{0xFF, 0xEF, 0x40, 0x16}));
    EXPECT_TRUE(flash->fpga_held_in_reset());
    EXPECT_EQ(flash->stats().commands, 1u);
}

TEST_F(MpsseEngineTest, CommandsMaySpanWrites) {
    // Header bytes one by one, data in a later write, as the programmer sends them.
    Bytes reply;
    for (const Bytes& part :
         {deselect(), select(), Bytes{0x11}, Bytes{0x00}, Bytes{0x00}, Bytes{0x06}, deselect()})
        engine.consume(part, reply, &pins);
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(flash->write_enabled());
}

TEST_F(MpsseEngineTest, ClockDivisorAndUnknownOpcodes) {
    EXPECT_TRUE(run({0x8B, 0x86, 0x00, 0x00}).empty());
    EXPECT_EQ(engine.clock_hz(), 6'000'000u);
    run({0x8A, 0x86, 0x01, 0x00});
    EXPECT_EQ(engine.clock_hz(), 15'000'000u);
    EXPECT_EQ(run({0xAB}), (Bytes{0xFA, 0xAB}));
    EXPECT_EQ(engine.bad_commands(), 1u);
}

TEST_F(MpsseEngineTest, LoopbackVariants) {
    struct Case {
        const char* name;
        Bytes command;
        Bytes expected;
    };
    const Case cases[] = {
        {"bytes MSB first", {0x31, 0x01, 0x00, 0xA5, 0x3C}, {0xA5, 0x3C}},
        {"bytes LSB first", {0x39, 0x00, 0x00, 0x81}, {0x81}},
        {"3 bits MSB first", {0x33, 0x02, 0xA0}, {0x05}},
        {"3 bits LSB first", {0x3B, 0x02, 0x05}, {0xA0}},
    };
    run(deselect());
    // Driven pins read as driven, the undriven ones float high.
    EXPECT_EQ(run({0x81}), Bytes{0x7D});
    run({0x84});
    for (const auto& c : cases)
        EXPECT_EQ(run(c.command), c.expected) << c.name;
}

}  // namespace
