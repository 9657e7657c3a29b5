// FtdiFlash against the lab flash on a virtual FT2232H: both transports, the
// address and range arithmetic, the waits on the chip and the set-up errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "flash/spi/ftdi_flash.h"
#include "flash/spi/lab_fixture.h"

namespace {

using namespace spi_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using State = FtdiFlash::State;
using Report = std::tuple<State, int, int>;

// With the reverse flag a file byte is stored mirrored in the flash, 0x01 as 0x80. Tests that pass
// plain kModeSyncBitbang expect the file's bytes unchanged.
constexpr unsigned kBitbangReversed = FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse;

// Lets busy times pass at once where a test is not about them.
constexpr korvan::lab::SpiNorTiming kQuickTiming{0ns, 0ns};

// The bit-bang transports: the same samples on the pins, so the same results.
constexpr FtdiFlash::Transport kTransports[] = {FtdiFlash::Transport::compatible,
                                                FtdiFlash::Transport::fast};

std::string name(FtdiFlash::Transport transport) {
    return transport == FtdiFlash::Transport::fast ? "fast" : "compatible";
}

// The callback holds a reference to the caller's vector, so the vector has to be alive whenever an
// operation reports progress. Clearing it between operations starts a new record without
// registering the callback again.
std::vector<Report>* record(FtdiFlash& flash, std::vector<Report>& reports) {
    flash.set_progress_callback(
        [&reports](State state, int done, int total) { reports.emplace_back(state, done, total); });
    return &reports;
}

// The size is the file length less the whole 256-byte blocks of 0xFF at its end. In the first case
// 1000 data bytes reach into the fourth block, the twelve blocks after it are erased, and 4096 -
// 3072 = 1024.
TEST(FtdiFlashPayload, SizeWithoutTrailingErasedBlocks) {
    korvan::test::TempDir dir;
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // random_image() yields no 0xFF, so the erased blocks are just those spelled out in the cases.
    // In the second case the 512 erased bytes count because data follows them: 256 + 512 + 100 =
    // 868. In the third, one whole block comes off and the 10-byte tail stays: 522 - 256 = 266.
    const Bytes data1000 = random_image(1000);
    const struct {
        const char* name;
        Bytes image;
        unsigned expected;
    } cases[] = {
        {"data then erased blocks", join({data1000, Bytes(3096, 0xFF)}), 1024},
        {"erased blocks then a short block with data",
         join({random_image(256), Bytes(512, 0xFF), random_image(100)}), 868},
        {"short erased tail neither counts nor ends the run",
         join({random_image(256), Bytes(256, 0xFF), Bytes(10, 0xFF)}), 266},
        {"all erased", Bytes(4096, 0xFF), 0},
        {"empty", Bytes{}, 0},
        {"no erased block", random_image(300), 300},
    };
    // The cases share one file name. Opening the file for writing truncates it, so a short image
    // keeps nothing of a longer one before it.
    for (const auto& c : cases)
        EXPECT_EQ(FtdiFlash::payload_size(write_image(dir, "image.bin", c.image)), c.expected)
            << c.name;

    try {
        // The result is dropped because the call has to throw; the message must carry both the
        // path and the system's reason.
        FtdiFlash::payload_size((dir / "missing.bin").string());
        FAIL() << "no error for a missing image";
    } catch (const FtdiFlash::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open " + (dir / "missing.bin").string() +
                                             " for reading: No such file or directory");
    }
}

// Unplugging first leaves no virtual device to match. A number as the fourth argument leads to an
// error naming VID and PID, a string to one naming the key.
TEST(FtdiFlashOpen, MissingDeviceMessages) {
    d2xx_virtual::unplug_all();
    try {
        FtdiFlash flash(kVid, kPid, kInterfaceB, 0, kBitbangReversed);
        FAIL();
    } catch (const FtdiFlash::Error& e) {
        EXPECT_STREQ(e.what(), "Can't find FTDI USB device for VID 0x0403, PID 0x6010");
    }
    try {
        FtdiFlash flash(kVid, kPid, kInterfaceB, std::string("loc:00002102"), kBitbangReversed);
        FAIL();
    } catch (const FtdiFlash::Error& e) {
        EXPECT_STREQ(e.what(), "Can't find FTDI USB device for key loc:00002102");
    }
}

// A constructor that throws leaves the caller no object to close, so the interface must already be
// closed when the error arrives.
TEST(FtdiFlashOpen, FailedSetUpClosesTheInterfaceAndRestoresLatency) {
    LabChip lab;
    const struct {
        unsigned mode;
        uint32_t refuse;
        const char* message;
    } cases[] = {
        {FtdiFlash::kModeBitReverse, 0, "No PROG_MODE specified"},
        {kBitbangReversed, d2xx_virtual::fail_bitmode,
         "Failed set BITMODE_SYNCBB on FTDI USB device: ftdi_get_error_string(): unimplemented"},
        {FtdiFlash::kModeMpsse, d2xx_virtual::fail_bitmode,
         "Failed set BITMODE_MPSSE on FTDI USB device: ftdi_get_error_string(): unimplemented"},
        {kBitbangReversed, d2xx_virtual::fail_reset, "Failed to reset FTDI USB device"},
        {kBitbangReversed, d2xx_virtual::fail_purge, "Failed to purge buffers on FTDI USB device"},
    };
    // One chip serves all the cases and gets its fault before each opening. The first case refuses
    // nothing and fails on its mode alone.
    for (const auto& c : cases) {
        lab.interface_b().set_faults({.refuse = c.refuse});
        try {
            FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, c.mode);
            // ADD_FAILURE records the miss and carries on; FAIL would leave the test and skip the
            // remaining cases.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const FtdiFlash::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(lab.interface_b().state().open) << c.message;
        // 16 ms is the latency an FTDI chip starts with. For a refused reset or purge the test
        // asks only that the interface is closed.
        if (!(c.refuse & (d2xx_virtual::fail_reset | d2xx_virtual::fail_purge))) {
            EXPECT_EQ(lab.interface_b().state().latency_ms, 16) << c.message;
        }
    }
}

// The chip holds back a partly filled USB packet until the latency timer expires, so at 16 ms
// short reads would be slow. The inner block ends the object's life, and the checks after it see
// what its destructor left behind.
TEST(FtdiFlashOpen, LatencyIsOneMillisecondWhileOpenAndRestoredAfter) {
    LabChip lab;
    {
        FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, kBitbangReversed);
        const auto state = lab.interface_b().state();
        EXPECT_TRUE(state.open);
        EXPECT_EQ(state.latency_ms, 1);
        // 0x04 is the FTDI bit mode for synchronous bit-bang.
        EXPECT_EQ(state.bit_mode, 0x04);
        // Set bits are outputs: 0x4F drives pins 0 to 3 and 6 and leaves 4, 5 and 7 as inputs.
        EXPECT_EQ(state.direction, 0x4F);
        EXPECT_FALSE(lab.flash->fpga_held_in_reset()) << "opening releases the reset";
    }
    EXPECT_FALSE(lab.interface_b().state().open);
    EXPECT_EQ(lab.interface_b().state().latency_ms, 16);
}

// Expected reports are an opening one, one per sector with the bytes done before it, and a closing
// one where done equals total. The total is the range's end rounded up to 64 kB: 0x1F0 + 0x10000 =
// 0x101F0 gives 0x20000, and 0x30000 + 0x20000 gives 0x50000. Done counts from the first sector
// touched.
TEST(FtdiFlashErase, RangesTouchWholeSectors) {
    const struct {
        unsigned offset, length;
        std::vector<Report> reports;
        uint64_t sectors;
    } cases[] = {
        {0,
         1,
         {{State::Erase, 0, 65536}, {State::Erase, 0, 65536}, {State::Erase, 65536, 65536}},
         1},
        {0, 0, {{State::Erase, 0, 0}, {State::Erase, 0, 0}}, 0},
        {0x1F0,
         0x10000,
         {{State::Erase, 0, 0x20000},
          {State::Erase, 0, 0x20000},
          {State::Erase, 0x10000, 0x20000},
          {State::Erase, 0x20000, 0x20000}},
         2},
        {0x30000,
         0x20000,
         {{State::Erase, 0, 0x50000},
          {State::Erase, 0, 0x50000},
          {State::Erase, 0x10000, 0x50000},
          {State::Erase, 0x50000, 0x50000}},
         2},
    };
    for (const auto transport : kTransports)
        for (const auto& c : cases) {
            SCOPED_TRACE(name(transport));
            // A new chip for each case starts the erase counter at zero and keeps sectors erased
            // by one case out of the next.
            LabChip lab(kQuickTiming);
            // Filled with 0x00 because a blank flash already reads 0xFF and would hide which
            // sectors were erased.
            lab.flash->load(0, Bytes(0x80000, 0x00));
            std::vector<Report> reports;
            FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, kBitbangReversed);
            flash.set_transport(transport);
            record(flash, reports);
            flash.erase(0, c.offset, c.length);
            EXPECT_EQ(reports, c.reports) << c.offset << "+" << c.length;
            EXPECT_EQ(lab.flash->stats().sectors_erased, c.sectors) << c.offset << "+" << c.length;
            // Exactly the touched sectors are erased, nothing around them.
            const unsigned first = c.offset & ~0xFFFFu;
            // For 0x1F0 + 0x10000 this gives 0 to 0x20000. With a zero length end equals first, so
            // no address is expected to be erased.
            const unsigned end = first + static_cast<unsigned>(c.sectors) * 0x10000;
            // Steps of 0x8000 sample each 64 kB sector at its start and its middle.
            for (unsigned address = 0; address < 0x80000; address += 0x8000)
                EXPECT_EQ(lab.flash->read(address, 1)[0],
                          address >= first && address < end ? 0xFF : 0x00)
                    << c.offset << "+" << c.length << " at " << address;
        }
}

// A page program on SPI NOR wraps inside its 256-byte page, so a write must be split at page
// boundaries. From 0x1F0 that makes 16 + 256 + 256 + 72 = 600 bytes.
TEST(FtdiFlashWrite, PagesAlignedFromAnUnalignedOffsetWithBitsReversed) {
    for (const auto transport : kTransports) {
        SCOPED_TRACE(name(transport));
        LabChip lab(kQuickTiming);
        korvan::test::TempDir dir;
        Bytes image = random_image(600);
        // A fixed first byte lets the mirrored value be checked against the literal 0x80,
        // independently of the reversed() helper.
        image[0] = 0x01;
        const std::string path = write_image(dir, "image.bin", image);

        FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, kBitbangReversed);
        flash.set_transport(transport);
        std::vector<Report> reports;
        record(flash, reports);
        // No erase is needed first, since the new lab flash is blank.
        EXPECT_EQ(flash.write(path, 0x1F0, 600), 600u);

        EXPECT_EQ(lab.flash->read(0x1F0, 1)[0], 0x80);
        EXPECT_EQ(lab.flash->read(0x1F0, 600), reversed(image));
        EXPECT_EQ(lab.flash->read(0x1F0 + 600, 1)[0], 0xFF);
        // 16 bytes up to the page boundary, two whole pages, the rest.
        EXPECT_EQ(lab.flash->stats().pages_programmed, 4u);
        // The done values are the sums before each page, 0, 16, 272 and 528, between the opening
        // report and the closing 600.
        EXPECT_EQ(reports, (std::vector<Report>{{State::Write, 0, 600},
                                                {State::Write, 0, 600},
                                                {State::Write, 16, 600},
                                                {State::Write, 272, 600},
                                                {State::Write, 528, 600},
                                                {State::Write, 600, 600}}));

        reports.clear();
        // The flash holds mirrored bytes, so a match means that verify applies the same reversal
        // as write.
        EXPECT_EQ(flash.verify(path, 0x1F0, 600), 0);
        // Only the first and last reports are pinned, which leaves the size of the read steps
        // free.
        EXPECT_EQ(reports.front(), Report(State::Verify, 0, 600));
        EXPECT_EQ(reports.back(), Report(State::Verify, 600, 600));

        // A zero length only reports its start and end.
        reports.clear();
        EXPECT_EQ(flash.write(path, 0, 0), 0u);
        EXPECT_EQ(flash.verify(path, 0, 0), 0);
        EXPECT_EQ(reports, (std::vector<Report>{{State::Write, 0, 0},
                                                {State::Write, 0, 0},
                                                {State::Verify, 0, 0},
                                                {State::Verify, 0, 0}}));
        // Still the four pages of the first write, so the zero-length write programmed nothing.
        EXPECT_EQ(lab.flash->stats().pages_programmed, 4u);
    }
}

// The range ends 44 bytes into the second page. As the image has no 0xFF, a byte written past 300
// would show up in the blank area.
TEST(FtdiFlashWrite, WritesOnlyTheRangeAskedFor) {
    LabChip lab(kQuickTiming);
    korvan::test::TempDir dir;
    const Bytes image = random_image(1024);
    const std::string path = write_image(dir, "image.bin", image);
    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, FtdiFlash::kModeSyncBitbang);
    flash.write(path, 0, 300);
    EXPECT_EQ(lab.flash->read(0, 300), Bytes(image.begin(), image.begin() + 300));
    EXPECT_EQ(lab.flash->read(300, 724), Bytes(724, 0xFF));
}

// The return value is 0 for a match and -1 for a difference.
TEST(FtdiFlashVerify, ComparesOnlyTheRangeAndFindsADifference) {
    for (const auto transport : kTransports) {
        SCOPED_TRACE(name(transport));
        LabChip lab(kQuickTiming);
        korvan::test::TempDir dir;
        const Bytes image = random_image(5000);
        const std::string path = write_image(dir, "image.bin", image);
        // Flash holds the first 3000 bytes; what lies beyond is someone else's.
        lab.flash->load(0, Bytes(image.begin(), image.begin() + 3000));
        lab.flash->load(3000, Bytes(2000, 0x00));

        FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, FtdiFlash::kModeSyncBitbang);
        flash.set_transport(transport);
        EXPECT_EQ(flash.verify(path, 0, 3000), 0);
        // One byte more takes in address 3000, which the second load set to 0x00.
        EXPECT_EQ(flash.verify(path, 0, 3001), -1);
        // The bit is stuck at the opposite of the image's own bit, so the mismatch is certain
        // whatever the random byte is.
        lab.flash->inject_stuck_bit(2500, 0, !(image[2500] & 1));
        EXPECT_EQ(flash.verify(path, 0, 3000), -1);
    }
}

// With real busy times, a command sent too early would be ignored by the flash and counted. The
// poll count above zero shows that the flash really was busy, so the zero in ignored_busy means
// something.
TEST(FtdiFlashWait, PollsTheBusyBitUntilTheProgramEnds) {
    LabChip lab;  // typical busy times
    korvan::test::TempDir dir;
    const Bytes image = random_image(768);
    const std::string path = write_image(dir, "image.bin", image);
    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, FtdiFlash::kModeSyncBitbang);
    flash.erase(0, 0, 768);
    flash.write(path, 0, 768);
    EXPECT_EQ(lab.flash->read(0, 768), image);
    EXPECT_EQ(lab.flash->stats().ignored_busy, 0u) << "a command was sent while the flash was busy";
    EXPECT_GT(lab.flash->stats().busy_polls, 0u);
}

// Status 0x03 is the busy bit together with the write enable latch. Erase and program get
// different limits, 300 and 200 ms, so the time in the message shows which one was applied.
TEST(FtdiFlashWait, AFlashThatStaysBusyEndsInAnError) {
    korvan::test::TempDir dir;
    const std::string path = write_image(dir, "image.bin", random_image(768));
    const struct {
        FtdiFlash::Transport transport;
        bool erase;  // else the first page program sticks
        const char* message;
    } cases[] = {
        {FtdiFlash::Transport::compatible, true,
         "The FPGA's flash did not finish erasing (status 0x03 after 0.3 s)"},
        {FtdiFlash::Transport::fast, true,
         "The FPGA's flash did not finish erasing (status 0x03 after 0.3 s)"},
        {FtdiFlash::Transport::compatible, false,
         "The FPGA's flash did not finish programming (status 0x03 after 0.2 s)"},
        {FtdiFlash::Transport::fast, false,
         "The FPGA's flash did not finish programming (status 0x03 after 0.2 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LabChip lab(kQuickTiming);
        FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, FtdiFlash::kModeSyncBitbang);
        flash.set_transport(c.transport);
        flash.set_wait_limits({.erase = 300ms, .program = 200ms, .transfer = 300ms});
        if (c.erase)
            lab.flash->inject_stuck_busy();
        try {
            flash.erase(0, 0, 768);
            // The fault is set after a good erase, so that the first wait to run out is the one
            // for a page program.
            if (!c.erase) {
                lab.flash->inject_stuck_busy();
                flash.write(path, 0, 768);
            }
            FAIL() << "returned on a flash that never finished";
        } catch (const FtdiFlash::Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Running out of time on the chip must not make the object change its transport.
        EXPECT_EQ(flash.transport(), c.transport) << "a busy flash is no transport fault";
    }
}

// The bit-bang wiring attaches no MPSSE engine, yet opening in MPSSE mode still succeeds; the
// error comes with the first answer awaited, after the transfer limit of 300 ms.
TEST(FtdiFlashWait, ByteThatNeverComesEndsInAnError) {
    // MPSSE mode without an engine behind the interface: nothing ever answers.
    LabChip lab(kQuickTiming, Wiring::bitbang);
    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, FtdiFlash::kModeMpsse);
    flash.set_wait_limits({.erase = 300ms, .program = 300ms, .transfer = 300ms});
    // The inner handler checks the text and rethrows, so that EXPECT_THROW can check the type. If
    // nothing is thrown, the outer check fails.
    EXPECT_THROW(
        {
            try {
                flash.flash_read_id();
            } catch (const FtdiFlash::Error& e) {
                EXPECT_STREQ(e.what(), "Failed to read single byte (nothing came within 300 ms)");
                throw;
            }
        },
        FtdiFlash::Error);
}

// The expected 65 fits two pin samples for each bit, 4 * 8 * 2 = 64, plus one more.
TEST(FtdiFlashTransfer, RefusedReadsAndWritesAreErrors) {
    LabChip lab(kQuickTiming);
    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location, FtdiFlash::kModeSyncBitbang);
    const uint8_t id[4] = {0x9F, 0, 0, 0};
    lab.interface_b().set_faults({.refuse = d2xx_virtual::fail_write});
    try {
        flash.send_spi(id, 4);
        FAIL();
    } catch (const FtdiFlash::Error& e) {
        EXPECT_STREQ(e.what(), "Write error (chunk, rc=-1, expected 65)");
    }
    // This leaves writes working again, so the same transfer now gets as far as reading its
    // samples back.
    lab.interface_b().set_faults({.refuse = d2xx_virtual::fail_read});
    try {
        flash.send_spi(id, 4);
        FAIL();
    } catch (const FtdiFlash::Error& e) {
        EXPECT_STREQ(e.what(), "Read error (chunk, rc=-1, expected 65)");
    }

    // The first chip is still plugged in, so this one takes another base location to keep the two
    // location strings apart.
    LabChip mpsse_lab(kQuickTiming, Wiring::mpsse, 0x2200);
    FtdiFlash mpsse(kVid, kPid, kInterfaceB, mpsse_lab.location, FtdiFlash::kModeMpsse);
    // Set after the constructor, which has to write to the interface without trouble first.
    mpsse_lab.interface_b().set_faults({.refuse = d2xx_virtual::fail_write});
    try {
        mpsse.flash_power(true);
        FAIL();
    } catch (const FtdiFlash::Error& e) {
        EXPECT_STREQ(e.what(), "failed to write single byte");
    }
}

// A flash in deep power-down ignores a read of its ID, so the right ID also shows that
// flash_power(true) woke it.
TEST(FtdiFlashId, PrintsTheJedecIdInBothTransports) {
    for (Wiring wiring : {Wiring::bitbang, Wiring::mpsse}) {
        LabChip lab(kQuickTiming, wiring);
        FtdiFlash flash(
            kVid, kPid, kInterfaceB, lab.location,
            wiring == Wiring::bitbang ? FtdiFlash::kModeSyncBitbang : FtdiFlash::kModeMpsse);
        // Opening leaves the FPGA out of reset. This call comes before the first flash command, so
        // that none is counted as sent while the FPGA was running.
        flash.set_gpio(1, 0);
        flash.flash_power(false);
        EXPECT_TRUE(lab.flash->deep_power_down());
        flash.flash_power(true);
        ::testing::internal::CaptureStdout();
        flash.flash_read_id();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "flash ID: 0xEF 0x40 0x16\n");
        EXPECT_EQ(lab.flash->commands_while_fpga_running(), 0u);
    }
}

// The 40 bytes from 0x10 stay within one sector and one page, so each step appears once. The erase
// address is rounded down to 0x000000, while program and read keep 0x10 with length 0x28.
TEST(FtdiFlashTrace, DescribesEveryStep) {
    LabChip lab(kQuickTiming);
    korvan::test::TempDir dir;
    Bytes image(40);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    const std::string path = write_image(dir, "image.bin", image);
    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location,
                    FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeTrace);
    // The dump breaks after 32 bytes, so 40 bytes make one full line and one of eight. It is
    // expected twice, once for the program and once for the read.
    const std::string data =
        "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c "
        "1d 1e 1f\n20 21 22 23 24 25 26 27\n";

    ::testing::internal::CaptureStdout();
    flash.erase(0, 0x10, 40);
    flash.write(path, 0x10, 40);
    flash.verify(path, 0x10, 40);
    // Write enable comes before both the erase and the program because the flash clears its latch
    // after each of them.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "erase 64kB sector at 0x000000...\nwrite enable...\nwaiting...\n"
              "write enable...\nprogramming 0x000010 +0x028...\n" +
                  data + "waiting...\nread 0x000010 +0x028...\n" + data);
}

TEST(FtdiFlashMpsse, WritesAndVerifiesAnImage) {
    LabChip lab(kQuickTiming, Wiring::mpsse);
    korvan::test::TempDir dir;
    const Bytes image = random_image(3000);
    const std::string path = write_image(dir, "image.bin", image);
    // Two sectors of 0x00: erasing for 3000 bytes must turn the rest of the first to 0xFF and
    // leave the second alone.
    lab.flash->load(0, Bytes(0x20000, 0x00));

    FtdiFlash flash(kVid, kPid, kInterfaceB, lab.location,
                    FtdiFlash::kModeMpsse | FtdiFlash::kModeBitReverse);
    // 0x02 is the FTDI bit mode for MPSSE.
    EXPECT_EQ(lab.interface_b().state().bit_mode, 0x02);
    flash.set_gpio(1, 0);
    flash.erase(0, 0, 3000);
    flash.write(path, 0, 3000);
    EXPECT_EQ(flash.verify(path, 0, 3000), 0);
    EXPECT_EQ(lab.flash->read(0, 3000), reversed(image));
    EXPECT_EQ(lab.flash->read(3000, 0x10000 - 3000), Bytes(0x10000 - 3000, 0xFF));
    EXPECT_EQ(lab.flash->read(0x10000, 16), Bytes(16, 0x00));
    EXPECT_EQ(lab.flash->commands_while_fpga_running(), 0u);

    // The fault is placed on the stored, mirrored byte: its bit 7 is bit 0 of the file's byte.
    // Address 2999 is the last in the range, so verify has to compare right to the end.
    lab.flash->inject_stuck_bit(2999, 7, !(reversed(image[2999]) & 0x80));
    EXPECT_EQ(flash.verify(path, 0, 3000), -1);
}

}  // namespace
