// FpgaFlasher on the lab: a whole image, its progress scale, the FPGA's reset
// line, and the ways it fails.
#include <gtest/gtest.h>

#include <tuple>

#include "flash/spi/fpga_flasher.h"
#include "flash/spi/lab_fixture.h"

namespace {

using namespace spi_test;
using namespace std::chrono_literals;
using State = IFlasher::State;

struct Report {
    State state;
    int progress, current, total;
    bool cancellable;
};

void record(FpgaFlasher& flasher, std::vector<Report>& reports) {
    flasher.set_progress_callback(
        [&reports](State state, int progress, int current, int total, bool cancellable) {
            reports.push_back({state, progress, current, total, cancellable});
        });
}

// Page programs finish at once (a 1 MiB image has 4096 of them), erases
// still keep the part busy long enough to be polled.
constexpr korvan::lab::SpiNorTiming kTestTiming{0ns, 20ms};

// Phases in order, each within its share of the scale, never going back.
void expect_progress_scale(const std::vector<Report>& reports, int size, int erased_end) {
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().state, State::Erasing);
    EXPECT_EQ(reports.front().progress, 0);
    EXPECT_EQ(reports.front().total, size);
    const struct {
        State state;
        int from, to, total;
    } phases[] = {{State::Erasing, 0, 50, erased_end},
                  {State::Programming, 50, 750, size},
                  {State::Verifying, 750, 1000, size}};
    std::size_t phase = 0;
    int last = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const Report& r = reports[i];
        while (phase < 3 && r.state != phases[phase].state)
            ++phase;
        ASSERT_LT(phase, 3u) << "report " << i << " out of order";
        EXPECT_GE(r.progress, phases[phase].from) << "report " << i;
        EXPECT_LE(r.progress, phases[phase].to) << "report " << i;
        EXPECT_EQ(r.total, phases[phase].total) << "report " << i;
        EXPECT_GE(r.progress, last) << "report " << i << " went back";
        EXPECT_FALSE(r.cancellable);
        last = r.progress;
    }
    EXPECT_EQ(reports.back().state, State::Verifying);
    EXPECT_EQ(reports.back().progress, 1000);
}

TEST(FpgaFlasher, ProgramsAMebibyteImageWithTheFpgaHeldInReset) {
    korvan::test::TempDir dir;
    const Bytes image = random_image(1 << 20);
    const std::string path = write_image(dir, "fpga.bin", image);
    for (const auto transport : {FtdiFlash::Transport::fast, FtdiFlash::Transport::compatible}) {
        SCOPED_TRACE(transport == FtdiFlash::Transport::fast ? "fast" : "compatible");
        LabChip lab(kTestTiming);
        lab.flash->load(0, random_image(2 << 20, 99));  // the previous firmware

        FpgaFlasher flasher(kVid, kPid, kInterfaceB, "");  // first interface B found
        flasher.set_transport(transport);
        std::vector<Report> reports;
        record(flasher, reports);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(flasher.flash(path));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // nothing on stdout

        EXPECT_TRUE(lab.flash->read(0, image.size()) == reversed(image));
        EXPECT_EQ(lab.flash->stats().sectors_erased, 16u);
        EXPECT_EQ(lab.flash->stats().pages_reprogrammed, 0u);
        EXPECT_EQ(lab.flash->stats().ignored_busy, 0u);
        EXPECT_GT(lab.flash->stats().busy_polls, 0u);
        expect_progress_scale(reports, 1 << 20, 1 << 20);

        // Released when opened, held for every command, then restarted.
        EXPECT_EQ(lab.flash->commands_while_fpga_running(), 0u);
        EXPECT_EQ(lab.flash->reset_history(), (std::vector<bool>{true, false, true, false, true}));
        EXPECT_EQ(lab.pins->reset_conflicts(), 0u);
        EXPECT_FALSE(lab.interface_b().state().open);
        EXPECT_EQ(lab.interface_b().state().latency_ms, 16);
    }
}

TEST(FpgaFlasher, AFlashThatDoesNotAnswerIsNamedBeforeAnyErase) {
    // MISO stuck at one level in front of a working flash.
    struct StuckMiso : d2xx_virtual::PinPeer {
        StuckMiso(std::shared_ptr<korvan::lab::SpiFlashPins> pins, bool high)
            : pins(std::move(pins)), high(high) {}
        uint8_t on_sample(uint8_t outputs, uint8_t direction) override {
            const uint8_t levels = pins->on_sample(outputs, direction);
            return high ? static_cast<uint8_t>(levels | 0x10)
                        : static_cast<uint8_t>(levels & ~0x10);
        }
        std::shared_ptr<korvan::lab::SpiFlashPins> pins;
        bool high;
    };
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", random_image(70000));
    for (const bool high : {true, false}) {
        LabChip lab(kTestTiming);
        lab.interface_b().attach_pins(std::make_shared<StuckMiso>(lab.pins, high));
        FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
        ::testing::internal::CaptureStdout();
        try {
            flasher.flash(path);
            ADD_FAILURE() << "no error";
        } catch (const FtdiFlash::Error& e) {
            EXPECT_STREQ(e.what(), high
                                       ? "No SPI flash answers on interface B (JEDEC id FF FF FF)"
                                       : "No SPI flash answers on interface B (JEDEC id 00 00 00)");
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(lab.flash->stats().sectors_erased, 0u);
        EXPECT_EQ(lab.flash->stats().ignored_no_wel, 0u);  // no erase command at all
        EXPECT_FALSE(lab.interface_b().state().open);
    }
}

TEST(FpgaFlasher, StuckBitFailsVerifyAfterTheFpgaRestart) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const Bytes image = random_image(10000);
    const std::string path = write_image(dir, "fpga.bin", image);
    lab.flash->inject_stuck_bit(7777, 2, !(reversed(image[7777]) & 0x04));

    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    std::vector<Report> reports;
    record(flasher, reports);
    try {
        flasher.flash(path);
        FAIL() << "a stuck bit went unnoticed";
    } catch (const IFlasher::Error& e) {
        EXPECT_STREQ(e.what(), "Verify failed");
    }
    EXPECT_EQ(lab.flash->reset_history(), (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(reports.back().state, State::Verifying);
    EXPECT_LT(reports.back().progress, 1000);
    EXPECT_FALSE(lab.interface_b().state().open);
}

TEST(FpgaFlasher, UnpluggedDuringTheWriteIsAnErrorAndClosesTheInterface) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", random_image(64 * 1024));

    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    flasher.set_progress_callback([&](State state, int, int current, int, bool) {
        if (state == State::Programming && current >= 4096 && lab.chip->plugged())
            lab.chip->unplug();
    });
    EXPECT_THROW(flasher.flash(path), FtdiFlash::Error);
    EXPECT_FALSE(lab.interface_b().state().open);
    EXPECT_TRUE(lab.flash->fpga_held_in_reset()) << "no restart after a failure";
}

TEST(FpgaFlasher, NoChipGivesTheNotFoundMessages) {
    d2xx_virtual::unplug_all();
    const struct {
        std::string location;
        const char* message;
    } cases[] = {
        {"", "Can't find FTDI USB device for VID 0x0403, PID 0x6010"},
        {"loc:00002102", "Can't find FTDI USB device for key loc:00002102"},
    };
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", random_image(100));
    for (const auto& c : cases) {
        FpgaFlasher flasher(kVid, kPid, kInterfaceB, c.location);
        try {
            flasher.flash(path);
            ADD_FAILURE() << c.message;
        } catch (const FtdiFlash::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(FpgaFlasher, AnErasedImageTouchesNothingButRestartsTheFpga) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", Bytes(8192, 0xFF));
    lab.flash->load(0, Bytes(16, 0x00));

    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    std::vector<Report> reports;
    record(flasher, reports);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(flasher.flash(path));
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(lab.flash->stats().sectors_erased, 0u);
    EXPECT_EQ(lab.flash->stats().pages_programmed, 0u);
    EXPECT_EQ(lab.flash->read(0, 16), Bytes(16, 0x00));
    std::vector<std::tuple<State, int, int, int>> seen;
    for (const auto& r : reports)
        seen.emplace_back(r.state, r.progress, r.current, r.total);
    EXPECT_EQ(seen, (std::vector<std::tuple<State, int, int, int>>{
                        {State::Erasing, 0, 0, 0},
                        {State::Erasing, 0, 0, 0},
                        {State::Erasing, 0, 0, 0},
                        {State::Programming, 50, 0, 0},
                        {State::Programming, 50, 0, 0},
                        {State::Verifying, 750, 0, 0},
                        {State::Verifying, 750, 0, 0},
                    }));
    EXPECT_EQ(lab.flash->reset_history(), (std::vector<bool>{true, false, true, false, true}));
}

TEST(FpgaFlasher, ProgressStaysOnTheScaleForTheLargestImage) {
    // A 4 MiB image: done × weight overflows 32 bits without care.
    FpgaFlasher flasher(kVid, kPid, kInterfaceB, "");
    std::vector<Report> reports;
    record(flasher, reports);
    const int total = 4 << 20;
    flasher.m_progress_base = 50;
    flasher.forward_ftdiflash_callback(FtdiFlash::State::Write, total - 256, total);
    flasher.m_progress_base = 750;
    flasher.forward_ftdiflash_callback(FtdiFlash::State::Verify, total, total);
    flasher.forward_ftdiflash_callback(FtdiFlash::State::Read, 1, 2);  // ignored
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].progress, 50 + 699);
    EXPECT_EQ(reports[1].progress, 1000);
}

}  // namespace
