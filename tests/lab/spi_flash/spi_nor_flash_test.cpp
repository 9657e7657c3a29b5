// The lab flash must behave like a real part, or a faulty programmer passes:
// these drive it at bus level (SPI mode 0) and check each rule a programmer
// can break.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "lab/spi_flash/spi_nor_flash.h"

namespace {

using korvan::lab::SpiNorFlash;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A hand-turned clock, so busy times pass exactly when a test says so.
struct FakeClock {
    // Shared with the function source() returns, so advance() is seen by a flash that already
    // holds that function.
    std::shared_ptr<std::chrono::nanoseconds> now = std::make_shared<std::chrono::nanoseconds>(0);
    SpiNorFlash::Clock source() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::nanoseconds by) { *now += by; }
};

// One transaction: chip select low, the bytes MSB first, chip select high.
// Returns what came back on the data-out line during each byte.
Bytes transact(SpiNorFlash& flash, const Bytes& out, int extra_bits = 0) {
    // The reply has as many bytes as were sent, because SPI shifts both ways at once. What arrives
    // during the opcode and address is therefore part of it, and callers skip it by index.
    Bytes in;
    flash.step(false, false, false);
    auto clock_bit = [&](bool bit) {
        // Mode 0: the data bit is set up while the clock is low and taken on the rising edge. The
        // level returned by that second step is the bit read back.
        flash.step(false, false, bit);
        return flash.step(false, true, bit);
    };
    for (uint8_t byte : out) {
        uint8_t value = 0;
        for (int bit = 7; bit >= 0; --bit)
            value = static_cast<uint8_t>((value << 1) | (clock_bit((byte >> bit) & 1) ? 1 : 0));
        in.push_back(value);
    }
    // Extra clocks leave chip select rising off a byte boundary, for the test of cancelled
    // commands.
    for (int i = 0; i < extra_bits; ++i)
        clock_bit(false);
    // The clock goes low first, so that raising chip select is the only change in the last step.
    flash.step(false, false, false);
    flash.step(true, false, false);
    return in;
}

uint8_t status(SpiNorFlash& flash) {
    // Byte 0 came back while the opcode was still being sent; the register is in byte 1.
    return transact(flash, {0x05, 0})[1];
}

// Write enable needs its own transaction, as it takes effect when chip select rises. The address
// goes high byte first: 0x2FE is sent as 00 02 FE. This does not wait for the part to finish, so
// callers advance the clock before reading back.
void program(SpiNorFlash& flash, uint32_t address, const Bytes& data) {
    transact(flash, {0x06});
    Bytes command = {0x02, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    command.insert(command.end(), data.begin(), data.end());
    transact(flash, command);
}

Bytes read(SpiNorFlash& flash, uint32_t address, std::size_t n) {
    Bytes command = {0x03, uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    // The n zero bytes after the opcode and address just supply clocks for the data, and the first
    // four reply bytes are dropped below.
    command.resize(4 + n, 0);
    Bytes in = transact(flash, command);
    return Bytes(in.begin() + 4, in.end());
}

class SpiNorFlashTest : public ::testing::Test {
protected:
    // Must be declared before the flash, whose initializer calls clock.source(); members are built
    // in declaration order.
    FakeClock clock;
    SpiNorFlash flash{korvan::lab::SpiNorTiming{}, clock.source()};

    // Well beyond the longest operation used here: the busy test finds a sector erase finished
    // after 200 ms.
    void settle() { clock.advance(1s); }
};

TEST_F(SpiNorFlashTest, AnswersJedecIdAndReadsBack) {
    EXPECT_EQ(transact(flash, {0x9F, 0, 0, 0}), (Bytes{0xFF, 0xEF, 0x40, 0x16}));
    const Bytes image = {0x12, 0x34, 0x56, 0x78};
    // load() places the bytes directly, with no write enable or busy time. The byte just below
    // must still read as erased.
    flash.load(0x123456, image);
    EXPECT_EQ(read(flash, 0x123456, 4), image);
    EXPECT_EQ(read(flash, 0x123455, 1), Bytes{0xFF});
}

TEST_F(SpiNorFlashTest, ProgramNeedsTheWriteEnableLatchAndClearsIt) {
    transact(flash, {0x02, 0, 0, 0, 0x00});  // no write enable: refused
    EXPECT_EQ(read(flash, 0, 1), Bytes{0xFF});
    EXPECT_EQ(flash.stats().ignored_no_wel, 1u);

    transact(flash, {0x06});
    EXPECT_EQ(status(flash) & 0x02, 0x02);
    transact(flash, {0x02, 0, 0, 0, 0x5A});
    settle();
    EXPECT_EQ(read(flash, 0, 1), Bytes{0x5A});
    EXPECT_EQ(status(flash), 0x00) << "latch must be cleared after the program";

    transact(flash, {0x02, 0, 0, 1, 0x00});  // the latch does not carry over
    settle();
    EXPECT_EQ(read(flash, 1, 1), Bytes{0xFF});
    EXPECT_EQ(flash.stats().ignored_no_wel, 2u);
}

TEST_F(SpiNorFlashTest, ProgramOnlyClearsBitsAndWrapsInsideItsPage) {
    flash.load(0x100, Bytes{0xF0});
    // Programming can turn ones into zeros but not back: 0xF0 & 0x3C = 0x30.
    program(flash, 0x100, {0x3C});
    settle();
    EXPECT_EQ(read(flash, 0x100, 1), Bytes{0x30});

    // Pages are 256 bytes, so two bytes fit at 0x2FE and 0x2FF and the other two land at 0x200 and
    // 0x201.
    program(flash, 0x2FE, {0x01, 0x02, 0x03, 0x04});
    settle();
    EXPECT_EQ(read(flash, 0x2FE, 2), (Bytes{0x01, 0x02}));
    EXPECT_EQ(read(flash, 0x200, 2), (Bytes{0x03, 0x04})) << "must wrap to the page start";
    EXPECT_EQ(read(flash, 0x300, 1), Bytes{0xFF}) << "must not spill into the next page";
}

TEST_F(SpiNorFlashTest, SectorEraseSetsExactlyOneSectorToFF) {
    const Bytes zeros(16, 0);
    // Sectors are 0x10000 bytes. These are the end of sector 0, both ends of sector 1 and the
    // start of sector 2, so an erase that is too short, too long or misplaced shows up.
    for (uint32_t address : {0x0FFF0u, 0x10000u, 0x1FFF0u, 0x20000u})
        flash.load(address, zeros);
    transact(flash, {0x06});
    transact(flash, {0xD8, 0x01, 0x23, 0x45});  // any address inside sector 1
    settle();
    EXPECT_EQ(read(flash, 0x10000, 16), Bytes(16, 0xFF));
    EXPECT_EQ(read(flash, 0x1FFF0, 16), Bytes(16, 0xFF));
    EXPECT_EQ(read(flash, 0x0FFF0, 16), zeros);
    EXPECT_EQ(read(flash, 0x20000, 16), zeros);
    EXPECT_EQ(flash.stats().sectors_erased, 1u);
}

TEST_F(SpiNorFlashTest, BusyBitHoldsForTheOperationAndOnlyStatusIsHeard) {
    transact(flash, {0x06});
    transact(flash, {0xD8, 0, 0, 0});
    // Busy (bit 0) and the write enable latch (bit 1) are both set during the erase; both must be
    // clear once it ends.
    EXPECT_EQ(status(flash), 0x03);
    clock.advance(100ms);
    EXPECT_EQ(status(flash) & 0x01, 0x01) << "a 64 KB erase takes longer than 100 ms";

    program(flash, 0, {0x00});  // refused: the part is busy
    EXPECT_EQ(transact(flash, {0x9F, 0, 0, 0}), Bytes(4, 0xFF));
    // program() sends two transactions, write enable and the program itself, and the id read is
    // the third. The two status reads are counted as busy polls instead.
    EXPECT_GE(flash.stats().ignored_busy, 3u);
    EXPECT_EQ(flash.stats().busy_polls, 2u);

    clock.advance(100ms);
    EXPECT_EQ(status(flash), 0x00);
    // The program refused while busy must be dropped, not carried out after the erase.
    EXPECT_EQ(read(flash, 0, 1), Bytes{0xFF});

    program(flash, 0, {0x00});
    EXPECT_EQ(status(flash) & 0x01, 0x01);
    clock.advance(1ms);
    EXPECT_EQ(status(flash), 0x00);
}

TEST_F(SpiNorFlashTest, DeepPowerDownHearsOnlyTheRelease) {
    transact(flash, {0xB9});
    EXPECT_TRUE(flash.deep_power_down());
    EXPECT_EQ(transact(flash, {0x9F, 0, 0, 0}), Bytes(4, 0xFF));
    program(flash, 0, {0x00});
    // The id read plus the two transactions of program().
    EXPECT_EQ(flash.stats().ignored_power_down, 3u);

    transact(flash, {0xAB});
    EXPECT_FALSE(flash.deep_power_down());
    // After the opcode come three filler bytes, so the device id arrives in the fifth byte, index
    // 4.
    EXPECT_EQ(transact(flash, {0xAB, 0, 0, 0, 0})[4], SpiNorFlash::kDeviceId);
    EXPECT_EQ(read(flash, 0, 1), Bytes{0xFF});
}

TEST_F(SpiNorFlashTest, ChipSelectRaisedOffAByteBoundaryCancelsTheCommand) {
    flash.step(false, false, false);
    for (int bit = 7; bit >= 1; --bit) {  // seven bits of 0x06
        flash.step(false, false, (0x06 >> bit) & 1);
        flash.step(false, true, (0x06 >> bit) & 1);
    }
    flash.step(true, false, false);
    EXPECT_FALSE(flash.write_enabled());

    transact(flash, {0x06}, 3);  // three extra clocks after the command
    EXPECT_FALSE(flash.write_enabled());
    // Both attempts were cancelled, but the count expected for the two together is one.
    EXPECT_EQ(flash.stats().ignored_malformed, 1u);
}

TEST_F(SpiNorFlashTest, StuckBitShowsInReadsWhateverWasProgrammed) {
    flash.inject_stuck_bit(0x40, 3, false);
    // Erased 0xFF with bit 3 held at 0 reads 0xF7. Below, a programmed 0x00 with bit 0 held at 1
    // reads 0x01.
    EXPECT_EQ(read(flash, 0x40, 1), Bytes{0xF7});
    flash.inject_stuck_bit(0x41, 0, true);
    program(flash, 0x41, {0x00});
    settle();
    EXPECT_EQ(read(flash, 0x41, 1), Bytes{0x01});
}

TEST_F(SpiNorFlashTest, RecordsTheResetLineAndCommandsWhileTheFpgaRuns) {
    transact(flash, {0x05, 0});
    EXPECT_EQ(flash.commands_while_fpga_running(), 1u);
    flash.set_fpga_reset_line(false);
    EXPECT_TRUE(flash.fpga_held_in_reset());
    transact(flash, {0x05, 0});
    flash.set_fpga_reset_line(false);  // no change, nothing recorded
    flash.set_fpga_reset_line(true);
    // The history starts with the initial high level and then gains one entry per change, so the
    // repeated low adds nothing.
    EXPECT_EQ(flash.reset_history(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(flash.commands_while_fpga_running(), 1u);
}

}  // namespace
