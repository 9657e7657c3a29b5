// FpgaFlasher on the lab: a whole image, its progress scale, the FPGA's reset
// line, and the ways it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "d2xx/d2xx.h"
#include "flash/spi/fpga_flasher.h"
#include "flash/spi/lab_fixture.h"
#include "ftdi/access_fault.h"

namespace {

using namespace spi_test;
using namespace std::chrono_literals;
using State = IFlasher::State;

// One call of the progress callback. `progress` runs on a common scale of 0 to 1000 for the whole
// update, while `current` and `total` count within the phase named by `state`.
struct Report {
    State state;
    int progress, current, total;
    bool cancellable;
};

// The callback keeps a reference to `reports`, so the vector must outlive every flash() or
// forwarded report of this flasher.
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
    // A failed ASSERT returns from this helper only, not from the calling test; here it keeps
    // front() and back() off an empty vector.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().state, State::Erasing);
    EXPECT_EQ(reports.front().progress, 0);
    // The opening report carries the image size as its total, whereas later erase reports carry
    // the end of the erased range. That is why it is checked apart and the loop starts at 1.
    EXPECT_EQ(reports.front().total, size);
    // Neighbouring phases share their boundary: 50 may be the end of erasing or the start of
    // programming, and 750 likewise for programming and verifying.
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
        // Only moves forward through the table. A state that returns after its phase is over is
        // not found again, so `phase` runs to 3 and the ASSERT stops before the table is read past
        // its end. Programming after Verifying, for example, goes from 2 to 3.
        while (phase < 3 && r.state != phases[phase].state)
            ++phase;
        ASSERT_LT(phase, 3u) << "report " << i << " out of order";
        EXPECT_GE(r.progress, phases[phase].from) << "report " << i;
        EXPECT_LE(r.progress, phases[phase].to) << "report " << i;
        EXPECT_EQ(r.total, phases[phase].total) << "report " << i;
        // Equal values are allowed, since many small steps round to the same point: one 256-byte
        // page of a 1 MiB image is far less than a thousandth.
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
        // Fills twice the image's size with other data, so the flash is not blank and a skipped
        // erase would leave wrong bits behind.
        lab.flash->load(0, random_image(2 << 20, 99));  // the previous firmware

        FpgaFlasher flasher(kVid, kPid, kInterfaceB, "");  // first interface B found
        flasher.set_transport(transport);
        std::vector<Report> reports;
        record(flasher, reports);
        std::vector<std::string> warnings;
        flasher.set_warning_callback([&](const std::string& text) { warnings.push_back(text); });
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(flasher.flash(path));
        // The log (here the default logger on standard output) names the transfer used.
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The two transports must be told apart by this line, as the flash ends up with the same
        // content either way.
        EXPECT_NE(out.find(transport == FtdiFlash::Transport::fast
                               ? "FPGA flash on interface B: fast transfer\n"
                               : "FPGA flash on interface B: compatible transfer\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("flash ID"), std::string::npos) << out;  // nothing else
        // The fast transport works on the chip as FTDI documents it: no fall back.
        EXPECT_TRUE(warnings.empty()) << warnings.front();

        // The flash holds each byte of the file with its bits in reverse order, so the comparison
        // needs the reversed image.
        EXPECT_TRUE(lab.flash->read(0, image.size()) == reversed(image));
        // 1 MiB in sectors of 64 KiB makes 16, so the second mebibyte of old firmware is left
        // alone.
        EXPECT_EQ(lab.flash->stats().sectors_erased, 16u);
        EXPECT_EQ(lab.flash->stats().pages_reprogrammed, 0u);
        EXPECT_EQ(lab.flash->stats().ignored_busy, 0u);
        // With erases lasting 20 ms the flasher must have seen the busy state; together with no
        // command ignored while busy, this shows that it waited instead of sending on.
        EXPECT_GT(lab.flash->stats().busy_polls, 0u);
        expect_progress_scale(reports, 1 << 20, 1 << 20);

        // Released when opened, held for every command, then restarted.
        EXPECT_EQ(lab.flash->commands_while_fpga_running(), 0u);
        // True stands for a released reset line and false for a held one. The last entry has to be
        // true, or the FPGA would stay stopped after the update.
        EXPECT_EQ(lab.flash->reset_history(), (std::vector<bool>{true, false, true, false, true}));
        EXPECT_EQ(lab.pins->reset_conflicts(), 0u);
        EXPECT_FALSE(lab.interface_b().state().open);
        // 16 ms is the FTDI driver's default latency timer, which the interface must be left with
        // whichever transport ran.
        EXPECT_EQ(lab.interface_b().state().latency_ms, 16);
    }
}

TEST(FpgaFlasher, AFlashThatDoesNotAnswerIsNamedBeforeAnyErase) {
    // MISO stuck at one level in front of a working flash.
    struct StuckMiso : d2xx_virtual::PinPeer {
        StuckMiso(std::shared_ptr<korvan::lab::SpiFlashPins> pins, bool high)
            : pins(std::move(pins)), high(high) {}
        uint8_t on_sample(uint8_t outputs, uint8_t direction) override {
            // The real pins are sampled first, so the flash still sees every clock edge and data
            // bit; only the MISO level, mask 0x10, is then overridden. Levels of 0x05 become 0x15
            // when stuck high, and 0x15 becomes 0x05 when stuck low.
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
        // Takes the place of the plain lab pins on interface B, and has to be attached before
        // flash() opens the interface and samples it.
        lab.interface_b().attach_pins(std::make_shared<StuckMiso>(lab.pins, high));
        FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
        ::testing::internal::CaptureStdout();
        try {
            flasher.flash(path);
            ADD_FAILURE() << "no error";
        } catch (const FtdiFlash::Error& e) {
            // A line stuck high reads as ones in every bit and one stuck low as zeros, hence the
            // three id bytes FF or 00.
            EXPECT_STREQ(e.what(), high
                                       ? "No SPI flash answers on interface B (JEDEC id FF FF FF)"
                                       : "No SPI flash answers on interface B (JEDEC id 00 00 00)");
        }
        // Fetching the output also ends the capture. It must happen in each round, after the
        // exception is handled, because GoogleTest allows one capture of standard output at a
        // time.
        EXPECT_EQ(::testing::internal::GetCapturedStdout().find("flash ID"), std::string::npos);
        EXPECT_EQ(lab.flash->stats().sectors_erased, 0u);
        // The sector count alone would miss an erase command that the flash received but ignored
        // for want of a write enable.
        EXPECT_EQ(lab.flash->stats().ignored_no_wel, 0u);  // no erase command at all
        EXPECT_FALSE(lab.interface_b().state().open);
    }
}

TEST(FpgaFlasher, StuckBitFailsVerifyAfterTheFpgaRestart) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const Bytes image = random_image(10000);
    const std::string path = write_image(dir, "fpga.bin", image);
    // Sticks bit 2 (mask 0x04) of byte 7777 at the opposite of what the image needs there, so the
    // mismatch is certain whatever the random data holds. The level comes from the reversed byte,
    // the form the flash stores: if that has the bit set, it sticks at 0.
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
    // The same sequence as after a successful run: a failed verify still ends with the FPGA
    // released.
    EXPECT_EQ(lab.flash->reset_history(), (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(reports.back().state, State::Verifying);
    // The full 1000 is kept for a verify that passed; the last report of a failed one must stay
    // below it.
    EXPECT_LT(reports.back().progress, 1000);
    EXPECT_FALSE(lab.interface_b().state().open);
}

TEST(FpgaFlasher, UnpluggedDuringTheWriteIsAnErrorAndClosesTheInterface) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", random_image(64 * 1024));

    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    // Runs inside flash(), between two steps of the write. At 4096 bytes, 16 pages of 256, the
    // flash is partly programmed; the plugged() check keeps later reports from unplugging again.
    flasher.set_progress_callback([&](State state, int, int current, int, bool) {
        if (state == State::Programming && current >= 4096 && lab.chip->plugged())
            lab.chip->unplug();
    });
    // Said as what happened to the device and its flash, not as a transfer error.
    try {
        flasher.flash(path);
        ADD_FAILURE() << "no error";
    } catch (const korvan::ftdi::AccessError& e) {
        // The fault code and the text are checked separately, as a caller may act on the code and
        // show only the text.
        EXPECT_EQ(e.fault(), korvan::ftdi::AccessFault::unplugged);
        EXPECT_STREQ(e.what(),
                     "The device was disconnected while the FPGA was being programmed. Its flash "
                     "is incomplete: connect the device and run the update again.");
    }
    EXPECT_FALSE(lab.interface_b().state().open);
    // Unlike after a failed verify, the reset line is still held here: the write broke off with
    // the device gone, and no restart follows.
    EXPECT_TRUE(lab.flash->fpga_held_in_reset()) << "no restart after a failure";
}

// The interface held by another program, or a device node that is not the
// user's: the error says which and what to do; nothing reaches the flash.
TEST(FpgaFlasher, InterfaceThatCannotBeOpenedSaysWhy) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", random_image(4096));
    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    // Both cases go through the same flasher object, so a failed open must leave it fit for
    // another attempt.
    auto fails_with = [&](korvan::ftdi::AccessFault fault, const std::string& text) {
        try {
            flasher.flash(path);
            ADD_FAILURE() << text;
        } catch (const korvan::ftdi::AccessError& e) {
            EXPECT_EQ(e.fault(), fault);
            EXPECT_EQ(e.what(), text);
        }
    };
    {
        FT_HANDLE held = nullptr;
        // With FT_OPEN_BY_LOCATION the D2XX call takes the location number itself in its pointer
        // argument, hence the integer of pointer width and the cast. Nothing is dereferenced.
        const uintptr_t location = lab.interface_b().layout().location_id;
        ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &held), FT_OK);
        fails_with(korvan::ftdi::AccessFault::busy,
                   "Another program is using the device (interface B): close it and try again.");
        // Has to come before the next case: while this handle is open, the interface would still
        // be in use and the permission fault would not be tested alone.
        FT_Close(held);
    }
    d2xx_virtual::Faults faults;
    faults.no_access = true;
    lab.interface_b().set_faults(faults);
    fails_with(korvan::ftdi::AccessFault::no_permission,
               korvan::ftdi::access_text(korvan::ftdi::AccessFault::no_permission, 'B'));
    // Counts over both attempts, so neither of the failed opens sent the flash a single command.
    EXPECT_EQ(lab.flash->stats().commands, 0u);
}

// Without a location nothing tells that the device was there; with one (the
// one discovery found) it was, and has been disconnected since.
TEST(FpgaFlasher, NoChipGivesTheNotFoundMessages) {
    // With no virtual chip left, the open fails in both cases and only the location given to the
    // flasher decides the message.
    d2xx_virtual::unplug_all();
    const struct {
        std::string location;
        const char* message;
    } cases[] = {
        {"", "Can't find FTDI USB device for VID 0x0403, PID 0x6010"},
        {"loc:00002102", "The device was disconnected: connect it and run the update again."},
    };
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "fpga.bin", random_image(100));
    for (const auto& c : cases) {
        FpgaFlasher flasher(kVid, kPid, kInterfaceB, c.location);
        try {
            flasher.flash(path);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(FpgaFlasher, AnErasedImageTouchesNothingButRestartsTheFpga) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    // 0xFF is what erased NOR flash reads as, and reversing its bits changes nothing, so this
    // image has no byte that needs programming.
    const std::string path = write_image(dir, "fpga.bin", Bytes(8192, 0xFF));
    // Zeros where the image has 0xFF make a stray erase visible: it would turn these bytes to 0xFF
    // by the time they are read back.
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
    // With nothing to write the totals are 0, so no share of a phase can be worked out by
    // division. Each report stays at the start of its phase, 0, 50 or 750, and 1000 is not reached
    // although flash() returns true.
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
    // Set by hand because the forwarding is called directly, without flash() and without a device.
    // The base is where the phase starts on the scale: 50 for programming, 750 for verifying.
    flasher.m_progress_base = 50;
    flasher.forward_ftdiflash_callback(FtdiFlash::State::Write, total - 256, total);
    flasher.m_progress_base = 750;
    flasher.forward_ftdiflash_callback(FtdiFlash::State::Verify, total, total);
    flasher.forward_ftdiflash_callback(FtdiFlash::State::Read, 1, 2);  // ignored
    ASSERT_EQ(reports.size(), 2u);
    // Programming has a weight of 700. 4194048 × 700 is 2935833600, above the 2147483647 of a
    // signed 32-bit int; divided by 4194304 it gives 699.96, cut to 699. Rounding up would show
    // the phase as finished one page early.
    EXPECT_EQ(reports[0].progress, 50 + 699);
    EXPECT_EQ(reports[1].progress, 1000);
}

// The fall back reaches the update as a warning in the flasher's own words.
TEST(FpgaFlasher, AFallBackIsAWarning) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    const Bytes image = random_image(3000);
    const std::string path = write_image(dir, "fpga.bin", image);
    // Address 0x200 starts the third 256-byte page, well inside the 3000-byte image, so the
    // flasher is bound to program it and find it unchanged.
    lab.flash->inject_ignored_page(0x200);
    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    std::vector<std::string> warnings;
    flasher.set_warning_callback([&](const std::string& text) { warnings.push_back(text); });
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(flasher.flash(path));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("flash ID"), std::string::npos) << out;
    // Comparing the whole vector also proves that the fall back is announced once and that nothing
    // else is reported as a warning.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "FPGA: fast transfer failed (the flash did not take the page at "
                            "0x000200); continuing with the slower compatible one"}));
    EXPECT_TRUE(lab.flash->read(0, image.size()) == reversed(image));
}

// A flash whose busy bit never clears ends the update with the worst-case
// limit of a sector erase, not with a wait without end.
TEST(FpgaFlasher, AFlashThatStaysBusyEndsWithinTheEraseLimit) {
    LabChip lab(kTestTiming);
    korvan::test::TempDir dir;
    // 70000 bytes reach past the first 64 KiB sector, so a second erase would be due if the first
    // one ever finished.
    const std::string path = write_image(dir, "fpga.bin", random_image(70000));
    lab.flash->inject_stuck_busy();
    FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
    ::testing::internal::CaptureStdout();
    try {
        flasher.flash(path);
        ADD_FAILURE() << "no error";
    } catch (const FtdiFlash::Error& e) {
        EXPECT_STREQ(e.what(), "The FPGA's flash did not finish erasing (status 0x03 after 10 s)");
    }
    ::testing::internal::GetCapturedStdout();
    // The first sector's erase was accepted and counted; the second must not be sent to a flash
    // that still reports busy.
    EXPECT_EQ(lab.flash->stats().sectors_erased, 1u);
    EXPECT_FALSE(lab.interface_b().state().open);
}

}  // namespace

namespace {

// An image checked against the flash the lab answers for (JEDEC id EF 40 16:
// 4 MiB) is refused before anything is erased: the flash keeps what it held,
// the FPGA runs from it again, and the message names the file, its size and
// the flash's.
TEST(FpgaFlasher, AnImageThatDoesNotFitTheFlashIsRefusedBeforeAnyErase) {
    // The capacity is 4 << 20, or 4194304 bytes, so one byte more is the smallest size that must
    // be refused. Zero is the limit at the other end and has a message of its own.
    const struct {
        const char* name;
        std::size_t size;
        const char* message;  // after the path
    } cases[] = {
        {"five mebibytes", 5u << 20,
         ": the image of 5242880 bytes is larger than the SPI flash (JEDEC id EF 40 16, "
         "4194304 bytes)"},
        {"one byte too many", (4u << 20) + 1,
         ": the image of 4194305 bytes is larger than the SPI flash (JEDEC id EF 40 16, "
         "4194304 bytes)"},
        {"empty", 0,
         ": the image is empty (0 bytes); nothing was written to the SPI flash (JEDEC id EF 40 "
         "16, 4194304 bytes)"},
    };
    korvan::test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LabChip lab(kTestTiming);
        // Uses another seed than the image below, so old content and new image cannot be mistaken
        // for each other when the flash is read back.
        const Bytes before = random_image(1 << 16, 7);
        lab.flash->load(0, before);
        const std::string path = write_image(dir, "fpga.bin", random_image(c.size, 3));
        FpgaFlasher flasher(kVid, kPid, kInterfaceB, lab.location);
        try {
            flasher.flash(path);
            ADD_FAILURE() << "no refusal";
        } catch (const IFlasher::Error& e) {
            // The message starts with the path exactly as passed to flash(), so it is joined here
            // at run time: the temporary directory differs from run to run.
            EXPECT_EQ(std::string(e.what()), path + c.message);
        }
        EXPECT_EQ(lab.flash->stats().sectors_erased, 0u);
        EXPECT_EQ(lab.flash->stats().pages_programmed, 0u);
        EXPECT_EQ(lab.flash->read(0, before.size()), before);
        // Held in reset for the check, then let go to run from its flash.
        ASSERT_FALSE(lab.flash->reset_history().empty());
        // True is the released level; a refusal that left the line held would stop an FPGA whose
        // firmware is still intact.
        EXPECT_TRUE(lab.flash->reset_history().back());
    }
}

}  // namespace
