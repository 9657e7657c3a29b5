// The STM32 flasher against the lab: reports, flash contents, failures.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "d2xx/d2xx.h"
#include "flash/stm32/stm32_flasher.h"
#include "ftdi/access_fault.h"
#include "lab_stm32.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace korvan::test;

namespace {

using Report = std::tuple<IFlasher::State, int, int, int, bool>;

// Collects progress reports so a test can compare them in order as tuples of state, per mille,
// bytes done, bytes in all and the flag that is true for Initializing. The callback appends under
// the mutex; the tests read the vector without it, and only after the flasher call that fills it
// has ended.
struct Recorder {
    std::mutex mutex;
    std::vector<Report> reports;
    void attach(IFlasher& flasher) {
        // The callback keeps a bare pointer to this recorder, so the recorder has to live for as
        // long as the flasher can still report.
        flasher.set_progress_callback([this](IFlasher::State s, int p, int c, int t, bool k) {
            std::lock_guard lock(mutex);
            reports.emplace_back(s, p, c, t, k);
        });
    }
};

}  // namespace

TEST(Stm32Flasher, DeviceText) {
    // The ids are padded to four hex digits, so 0x403 comes out as 0x0403. The interface number
    // follows them, and the location goes after the slash as given.
    EXPECT_EQ(Stm32Flasher(0x403, 0x6010, 1, "loc:0000ABCD").device_text(),
              "0x0403:0x6010:1/loc:0000ABCD");
    // Without a location the slash stays at the end.
    EXPECT_EQ(Stm32Flasher(0x403, 0x6010, 2, "").device_text(), "0x0403:0x6010:2/");
}

TEST(Stm32Flasher, ProgramsHexAndReportsProgress) {
    if (!have_program("objcopy"))
        GTEST_SKIP() << "objcopy (binutils) is not installed";
    LabStm32 lab;
    TempDir dir;
    const auto image = random_bytes(4096, 21);
    write_bytes((dir / "fw.bin").string(), image);
    std::string output;
    // A raw binary carries no address and objcopy would place it at 0, so --change-addresses moves
    // the records to the start of the flash.
    ASSERT_EQ(run_command({"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses",
                           "0x08000000", (dir / "fw.bin").string(), (dir / "fw.hex").string()},
                          &output),
              0)
        << output;

    Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00001001");
    Recorder recorder;
    recorder.attach(flasher);
    EXPECT_TRUE(flasher.flash((dir / "fw.hex").string()));

    using S = IFlasher::State;
    const auto& r = recorder.reports;
    // At least 18 reports: one for Initializing, one for the size line and one for each of the 16
    // blocks (4096 / 256).
    ASSERT_GE(r.size(), 18u);
    EXPECT_EQ(r.front(), Report(S::Initializing, 0, 0, 0, true));
    EXPECT_EQ(r[1], Report(S::Programming, 0, 0, 4096, false));  // the size line itself
    // Every line up to the first write line repeats the start.
    auto first_write = std::find(r.begin(), r.end(), Report(S::Programming, 62, 256, 4096, false));
    // The first block is 256 of 4096 bytes, which is 62.5 per mille and is reported as 62.
    ASSERT_NE(first_write, r.end());
    // The loop starts at index 1 because report 0 is the Initializing one.
    for (auto it = r.begin() + 1; it != first_write; ++it)
        EXPECT_EQ(*it, Report(S::Programming, 0, 0, 4096, false));
    EXPECT_NE(std::find(r.begin(), r.end(), Report(S::Programming, 1000, 4096, 4096, false)),
              r.end());
    // Whatever the tool prints after its last write line must not move the progress away from the
    // full count.
    EXPECT_EQ(r.back(), Report(S::Programming, 1000, 4096, 4096, false));

    const auto flash = lab.chip().flash();
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4096), image);
    EXPECT_EQ(lab.chip().resets(), 1u);
}

// A block that the chip got wrong is found by the CRC, repaired by the
// read-back, and the repair is a warning in the run log; the flash succeeds.
TEST(Stm32Flasher, CrcMismatchIsRepairedAndLogged) {
    korvan::lab::Stm32Options options;
    // Offset 0x400 is the start of the fifth 256-byte block, well inside the 2048-byte image, so
    // good blocks lie on both sides of the bad one.
    options.corrupt_write_at = 0x08000400;
    LabStm32 lab(options);
    TempDir dir;
    const auto image = random_bytes(2048, 23);
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, image);

    std::ostringstream log;
    const auto previous = spdlog::default_logger();
    // The flasher's warnings are read through spdlog's default logger, so it is swapped for one
    // that writes into a local stream. The sink refers to that stream and must not stay installed
    // once the stream is gone.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "run", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00001001");
    Recorder recorder;
    recorder.attach(flasher);
    bool flashed = false;
    // An exception is caught and recorded here, so the next line still puts the previous logger
    // back when the flash fails.
    EXPECT_NO_THROW(flashed = flasher.flash(bin));
    spdlog::set_default_logger(previous);

    EXPECT_TRUE(flashed);
    const auto flash = lab.chip().flash();
    EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 2048), image);
    const auto text = log.str();
    // The range ends one past the last byte: 0x08000000 + 2048 = 0x08000800. The search text stops
    // at "0x" because the chip's CRC depends on how the block was corrupted.
    EXPECT_NE(text.find("[warning] STM32 0x0403:0x6010:1/loc:00001001: CRC of "
                        "0x08000000-0x08000800 is 0x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[warning] STM32 0x0403:0x6010:1/loc:00001001: read-back differs at "
                        "address 0x08000400"),
              std::string::npos)
        << text;
    // The repair comes after the image was written once, yet the last report still shows the full
    // count.
    EXPECT_EQ(recorder.reports.back(),
              Report(IFlasher::State::Programming, 1000, 2048, 2048, false));
}

TEST(Stm32Flasher, TruncatesThePercentage) {
    // No chip is needed here: the test hands the tool's output lines straight to on_stdout.
    Stm32Flasher flasher(0x0403, 0x6010, 1, "");
    Recorder recorder;
    recorder.attach(flasher);
    flasher.on_stdout("Wrote and verified address 0x08000100 (0.39%)\n");
    EXPECT_TRUE(recorder.reports.empty());  // no size yet
    flasher.on_stdout("Size         : 65536\n");
    flasher.on_stdout("Wrote and verified address 0x08000100 (0.39%)\n");
    flasher.on_stdout("Wrote address 0x08000200 (0.78%)\n");  // checked later by CRC
    // Three reports from four lines: the size line and the two write lines after it. The write
    // line that came before the size is dropped and not made up for later.
    ASSERT_EQ(recorder.reports.size(), 3u);
    // Address 0x08000100 lies 256 bytes past the flash start, and 256 * 1000 / 65536 = 3.9, cut to
    // 3. The next line gives 512 * 1000 / 65536 = 7.8, cut to 7.
    EXPECT_EQ(recorder.reports[1], Report(IFlasher::State::Programming, 3, 256, 65536, false));
    EXPECT_EQ(recorder.reports[2], Report(IFlasher::State::Programming, 7, 512, 65536, false));
}

// Interface A held by another program: the error says so and what to do,
// not the tool's "Error opening USB device".
TEST(Stm32Flasher, BusyInterfaceSaysWhoHoldsIt) {
    LabStm32 lab;
    TempDir dir;
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, random_bytes(512, 23));
    FT_HANDLE held = nullptr;
    // FT_OpenEx takes the location id in its pointer argument, so the id is first widened to the
    // size of a pointer.
    const uintptr_t location = lab.uart().layout().location_id;
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &held), FT_OK);
    Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00001001");
    try {
        flasher.flash(bin);
        // FAIL would leave the test here and skip the FT_Close below, so the interface would stay
        // open for the tests that follow.
        ADD_FAILURE() << "no exception";
    } catch (const korvan::ftdi::AccessError& e) {
        EXPECT_EQ(e.fault(), korvan::ftdi::AccessFault::busy);
        EXPECT_STREQ(e.what(),
                     "Another program is using the device (interface A): close it and try again.");
    }
    FT_Close(held);
}

// No lab chip is created, so opening the port is what fails. The exception must then carry the
// tool's whole error output, line ends included.
TEST(Stm32Flasher, NoChipThrowsTheToolsErrorText) {
    TempDir dir;
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, random_bytes(512, 22));
    Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00007777");
    Recorder recorder;
    recorder.attach(flasher);
    try {
        flasher.flash(bin);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Error opening USB device\n"
                     "Error probing interface \"serial_ftdi\"\n"
                     "Cannot handle device \"0x0403:0x6010:1/loc:00007777\"\n"
                     "Failed to open port: 0x0403:0x6010:1/loc:00007777\n");
    }
    using S = IFlasher::State;
    // The total of 512 is known although no device was opened: the tool reads the image and prints
    // its size before it tries the port.
    ASSERT_GE(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0], Report(S::Initializing, 0, 0, 0, true));
    for (std::size_t i = 1; i < recorder.reports.size(); ++i)
        EXPECT_EQ(recorder.reports[i], Report(S::Programming, 0, 0, 512, false));
}

namespace {

// An image is checked against the controller (the lab's STM32F10xxx
// medium density: 128 KiB of flash at 0x08000000) once the bootloader has
// named it, and refused before anything is erased or written; the message
// names the file, the image's size or range and the flash's.
TEST(Stm32Flasher, AnImageOutsideTheControllersFlashIsRefusedBeforeAnyErase) {
    if (!have_program("objcopy"))
        GTEST_SKIP() << "objcopy (binutils) is not installed";
    TempDir dir;
    // `bytes` bytes as Intel HEX from `address` (objcopy, as a build makes them).
    auto hex_at = [&](const std::string& name, std::size_t bytes, const char* address) {
        // The case's name goes into both file names, so the files of one case do not overwrite
        // those of another in the shared directory.
        const std::string bin = (dir / (name + ".bin")).string();
        const std::string hex = (dir / (name + ".hex")).string();
        write_bytes(bin, random_bytes(bytes, 5));
        std::string output;
        // An ASSERT cannot be used in a lambda that returns a value, because it leaves with a
        // plain return.
        EXPECT_EQ(run_command({"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses",
                               address, bin, hex},
                              &output),
                  0)
            << output;
        return hex;
    };
    auto file = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir / name).string();
        write_bytes(path, bytes);
        return path;
    };
    // A HEX file with only its end record is well formed but holds no data. The stream is a
    // temporary, so the file is closed before a flasher reads it.
    const std::string no_data = (dir / "no-data.hex").string();
    { std::ofstream(no_data) << ":00000001FF\n"; }
    const std::string flash = "STM32F10xxx Medium-density flash 0x08000000-0x0801FFFF (128 KiB)";
    // The ranges in the messages include their last byte. The image "past" starts at 0x0801FF00
    // and has 0x200 bytes, so it ends at 0x080200FF, 256 bytes beyond the flash end 0x0801FFFF.
    const struct {
        const char* name;
        std::string path;
        std::string message;  // after the path
    } cases[] = {
        {"empty", file("empty.bin", {}),
         ": the image holds no data (0 bytes); nothing was written to the " + flash},
        {"hex without data", no_data,
         ": the image holds no data (0 bytes); nothing was written to the " + flash},
        {"hex in RAM", hex_at("ram", 256, "0x20000000"),
         ": the image at 0x20000000-0x200000FF (256 bytes) lies outside the " + flash},
        {"hex past the flash end", hex_at("past", 512, "0x0801FF00"),
         ": the image at 0x0801FF00-0x080200FF (512 bytes) runs past the end of the " + flash},
        {"200 KB for 128 KB", file("big.bin", random_bytes(200 * 1024, 9)),
         ": the image of 204800 bytes is larger than the STM32F10xxx Medium-density flash of "
         "131072 bytes, 0x08000000-0x0801FFFF (128 KiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LabStm32 lab;
        const auto before = random_bytes(4096, 13);
        // The flash gets random contents first, because on blank flash an erase would leave no
        // trace to compare.
        lab.chip().program(lab.chip().flash_start(), before);
        const auto flash_before = lab.chip().flash();
        // The RAM the bootloader leaves to a user (the reset code goes above it).
        const auto ram_before = lab.chip().memory(0x20000000, 0x200);
        Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00001001");
        try {
            flasher.flash(c.path);
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& e) {
            // The text is searched for, not compared whole, so other words around it do not
            // matter.
            EXPECT_NE(std::string(e.what()).find(c.path + c.message), std::string::npos)
                << e.what();
        }
        // The log shows that no erase was carried out, and the two comparisons below show that
        // neither the flash nor the RAM aimed at by the "ram" case has changed.
        EXPECT_TRUE(lab.chip().erase_log().empty());
        EXPECT_EQ(lab.chip().flash(), flash_before);
        EXPECT_EQ(lab.chip().memory(0x20000000, 0x200), ram_before);
    }
}

// Inside the program the bootloader tool never installs its interrupt
// handler (which exits the process): while a flasher runs and after it, an
// interrupt is the program's own, so the face's cancel gets it.
TEST(Stm32Flasher, AnInterruptDuringTheRunStaysTheProgramsOwn) {
    // Static, so that the lambda below can use it without a capture; only a lambda without
    // captures converts to the plain function pointer that sa_handler needs.
    static std::atomic<int> interrupts{0};
    struct sigaction mine {
    }, old{}, now{};
    mine.sa_handler = [](int) { interrupts.fetch_add(1); };
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
    LabStm32 lab;
    TempDir dir;
    write_bytes((dir / "fw.bin").string(), random_bytes(2048, 4));
    Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00001001");
    bool checked = false;
    bool mine_during = true;
    // The callback runs inside flash(), which lets the test look at the handler in mid-run. The
    // checked flag keeps it to one interrupt, so the count at the end must be exactly 1.
    flasher.set_progress_callback([&](IFlasher::State state, int, int, int, bool) {
        if (state != IFlasher::State::Programming || checked)
            return;
        checked = true;
        struct sigaction during {};
        // With a null new action sigaction only reads the current one.
        sigaction(SIGINT, nullptr, &during);
        mine_during = during.sa_handler == mine.sa_handler;
        raise(SIGINT);  // as a Ctrl-C mid-programming
    });
    EXPECT_TRUE(flasher.flash((dir / "fw.bin").string()));
    // The handler is read before the old one is put back, so now holds what the run left behind.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    sigaction(SIGINT, &old, nullptr);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(mine_during);
    EXPECT_EQ(now.sa_handler, mine.sa_handler);
    EXPECT_EQ(interrupts.load(), 1);
    // The same size and seed give the same bytes again, so this compares the flash with the image
    // and shows that programming went on to the end after the interrupt.
    EXPECT_EQ(lab.chip().memory(lab.chip().flash_start(), 2048), random_bytes(2048, 4));
}

}  // namespace
