// The fast bit-bang transport of FtdiFlash against the lab flash: a whole
// erase, write and verify with the time model's FIFOs and latency timer, and
// the faults it must notice (then falling back to the compatible transport)
// or survive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "flash/spi/ftdi_flash.h"
#include "flash/spi/lab_fixture.h"

namespace {

using namespace spi_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using State = FtdiFlash::State;

constexpr unsigned kBitbangReversed = FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse;
// A typical page time, so that the stream must wait out every page program.
constexpr korvan::lab::SpiNorTiming kPageTiming{700us, 20ms};
// Where the compatible transport takes over: its status polls come every
// 100 ms, so pages finish at once.
constexpr korvan::lab::SpiNorTiming kQuickPages{0ns, 20ms};

struct Outcome {
    int verified = -2;
    std::vector<std::string> log;
    FtdiFlash::Transport transport = FtdiFlash::Transport::fast;
    std::vector<int> write_progress;
};

// Erases, writes and verifies as the FPGA flasher does, with the fast
// transport; `on_progress` sees every report first.
Outcome program(LabChip& lab, const std::string& path, unsigned size,
                const std::function<void(State, int)>& on_progress = {}) {
    Outcome outcome;
    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, kBitbangReversed);
    flash.set_transport(FtdiFlash::Transport::fast);
    flash.set_log_callback([&](const std::string& line) { outcome.log.push_back(line); });
    flash.set_progress_callback([&](State state, int done, int) {
        if (on_progress)
            on_progress(state, done);
        if (state == State::Write)
            outcome.write_progress.push_back(done);
    });
    flash.set_gpio(1, 0);
    flash.flash_power(true);
    flash.erase(0, 0, size);
    flash.write(path, 0, size);
    outcome.verified = flash.verify(path, 0, size);
    outcome.transport = flash.transport();
    return outcome;
}

TEST(FastTransport, ProgramsTheLabFlashThroughTheChipsFifos) {
    LabChip lab(kPageTiming);
    lab.chip->set_time_model(true);
    korvan::test::TempDir dir;
    const Bytes image = random_image(96 * 1024 + 100);
    const std::string path = write_image(dir, "fpga.bin", image);
    lab.flash->load(0, random_image(256 * 1024, 3));  // the previous firmware

    const Outcome outcome = program(lab, path, static_cast<unsigned>(image.size()));
    EXPECT_EQ(outcome.verified, 0);
    EXPECT_TRUE(outcome.log.empty()) << outcome.log.front();
    EXPECT_EQ(outcome.transport, FtdiFlash::Transport::fast);
    EXPECT_TRUE(lab.flash->read(0, image.size()) == reversed(image));
    EXPECT_EQ(lab.flash->stats().pages_reprogrammed, 0u);
    EXPECT_EQ(lab.flash->stats().sectors_erased, 2u);
    EXPECT_TRUE(std::is_sorted(outcome.write_progress.begin(), outcome.write_progress.end()));
    EXPECT_EQ(outcome.write_progress.back(), static_cast<int>(image.size()));
    // No command of its own: purges only for the set-up and once per phase.
    EXPECT_LT(lab.interface_b().state().purges, 12u);
    EXPECT_EQ(lab.flash->commands_while_fpga_running(), 0u);
    EXPECT_EQ(lab.pins->reset_conflicts(), 0u);
}

// Whether the chip clocks a bit-bang sample at the set baud rate or several
// times faster (as users report of the FT2232H; at 16x USB 2.0 high-speed
// bulk transfers cap it), the stream's pacing keeps up: no fall back, every
// page programmed once, the image whole.
TEST(FastTransport, StaysFastAtEverySampleClock) {
    korvan::test::TempDir dir;
    const Bytes image = random_image(64 * 1024 + 100, 7);
    const std::string path = write_image(dir, "fpga.bin", image);
    for (const unsigned multiple : {1u, 4u, 16u}) {
        SCOPED_TRACE(std::to_string(multiple) + "x the baud rate");
        LabChip lab(kPageTiming);
        lab.chip->set_time_model(true);
        lab.chip->set_bitbang_clock_multiple(multiple);
        const Outcome outcome = program(lab, path, static_cast<unsigned>(image.size()));
        EXPECT_EQ(outcome.verified, 0);
        EXPECT_TRUE(outcome.log.empty()) << outcome.log.front();
        EXPECT_EQ(outcome.transport, FtdiFlash::Transport::fast);
        EXPECT_TRUE(lab.flash->read(0, image.size()) == reversed(image));
        EXPECT_EQ(lab.flash->stats().pages_reprogrammed, 0u);
    }
}

TEST(FastTransport, FaultsAreNoticedAndTheImageStillLands) {
    const struct Case {
        const char* name;
        korvan::lab::SpiNorTiming timing;
        bool time_model;
        // Set up before the run, or on a progress report.
        std::function<void(LabChip&)> before;
        std::function<void(LabChip&, State, int)> during;
        const char* log;  // part of the one fallback line; null: no fallback
    } cases[] = {
        {"stray byte while writing", kQuickPages, false, nullptr,
         [](LabChip& lab, State state, int done) {
             if (state == State::Write && done == 0)
                 lab.interface_b().set_faults({.stray_after = 150000});
         },
         "read back"},
        {"stray byte while verifying", kQuickPages, false, nullptr,
         [](LabChip& lab, State state, int done) {
             if (state == State::Verify && done == 0)
                 lab.interface_b().set_faults({.stray_after = 5000});
         },
         "read back"},
        {"page the flash ignores", kQuickPages, false,
         [](LabChip& lab) { lab.flash->inject_ignored_page(0x3100); }, nullptr,
         "did not take the page at 0x003100"},
        {"reads handed out a few bytes at a time", kPageTiming, true,
         [](LabChip& lab) { lab.interface_b().set_faults({.short_read = 7}); }, nullptr, nullptr},
    };
    korvan::test::TempDir dir;
    const Bytes image = random_image(40 * 1024);
    const std::string path = write_image(dir, "fpga.bin", image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabChip lab(c.timing);
        lab.chip->set_time_model(c.time_model);
        if (c.before)
            c.before(lab);
        const Outcome outcome =
            program(lab, path, static_cast<unsigned>(image.size()), [&](State state, int done) {
                if (c.during)
                    c.during(lab, state, done);
            });
        EXPECT_EQ(outcome.verified, 0);
        EXPECT_TRUE(lab.flash->read(0, image.size()) == reversed(image));
        EXPECT_EQ(lab.flash->stats().pages_reprogrammed, 0u) << "a page programmed twice";
        EXPECT_TRUE(std::is_sorted(outcome.write_progress.begin(), outcome.write_progress.end()));
        if (c.log) {
            ASSERT_EQ(outcome.log.size(), 1u);
            EXPECT_THAT(outcome.log[0], HasSubstr("fast transfer failed ("));
            EXPECT_THAT(outcome.log[0], HasSubstr("); continuing with the slower compatible one"));
            EXPECT_THAT(outcome.log[0], HasSubstr(c.log));
            EXPECT_EQ(outcome.transport, FtdiFlash::Transport::compatible);
        } else {
            EXPECT_TRUE(outcome.log.empty()) << outcome.log.front();
            EXPECT_EQ(outcome.transport, FtdiFlash::Transport::fast);
        }
    }
}

TEST(FastTransport, UnpluggedMidWriteIsAClearError) {
    LabChip lab(kPageTiming);
    korvan::test::TempDir dir;
    const Bytes image = random_image(64 * 1024);
    const std::string path = write_image(dir, "fpga.bin", image);
    try {
        program(lab, path, static_cast<unsigned>(image.size()), [&](State state, int done) {
            if (state == State::Write && done >= 8192 && lab.chip->plugged())
                lab.chip->unplug();
        });
        FAIL() << "no error after the unplug";
    } catch (const FtdiFlash::Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("device is gone"));
    }
}

}  // namespace
