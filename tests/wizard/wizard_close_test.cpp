// The program ends when the wizard closes, whatever the wizard was doing:
// wizard_close_program brings the real wizard into each state in a process
// of its own and closes it there; the process must end by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using korvan::test::Subprocess;
using korvan::test::TempDir;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's log below `dir`.
std::string log_below(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.path().filename() == "KorvanUpdater.log")
            return read_text(entry.path());
    return {};
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The FPGA image of `version` as the lab device's flash holds it.
std::vector<std::uint8_t> fpga_image(const std::string& version) {
    auto image = read_bytes(korvan::lab::lab_files_dir() / ("fpga-" + version + ".bin"));
    spi_flash::reverse_bits(image.data(), image.size());
    return image;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t times = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++times;
    return times;
}

TEST(WizardClose, TheProgramEndsInEveryState) {
    KORVAN_REQUIRE_DISPLAY();
    // A close mid-run is taken as Cancel, which stops only the components
    // still at a safe point: whether any is left out then depends on where
    // each stands at that moment (the lab's controller is often done, and
    // the FPGA cannot stop once it erases), so that row's exit code must
    // match the run's ending as the log tells it.
    constexpr int kAsTheRunEnded = -1;
    struct Case {
        const char* state;
        int exit_code;
        std::size_t searches;  // how many searches the log shows
    };
    const Case cases[] = {
        {"greeting", 0, 0},
        {"searching", 0, 1},
        {"retry", 0, 1},
        {"retry-cancel", 0, 1},
        {"no-device", 0, 1},
        {"versions", 0, 1},
        {"programming", kAsTheRunEnded, 1},
        {"finished", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir("korvan-close");
        Subprocess::Options options;
        options.stdout_file = dir / "out";
        options.stderr_file = dir / "err";
        options.env = {{"TMPDIR", dir.path().string()},
                       {"XDG_STATE_HOME", (dir / "state").string()},
                       {"XDG_CACHE_HOME", (dir / "cache").string()},
                       {"LANG", "C.UTF-8"},
                       {"LANGUAGE", ""}};
        Subprocess program({KORVAN_WIZARD_CLOSE_PROGRAM, c.state}, options);
        // Bounded: a process that does not end fails the row (and is stopped
        // with it), whatever the reason.
        const int exit_code = program.wait(std::chrono::seconds(90));
        const std::string err = read_text(dir / "err");
        const std::string log = log_below(dir.path());
        if (exit_code == -1) {
            ADD_FAILURE() << "the program did not end after the wizard closed\n" << err << log;
            continue;  // stopped with `program`
        }
        if (c.exit_code == kAsTheRunEnded) {
            const bool succeeded = log.find("update successful") != std::string::npos;
            EXPECT_TRUE(succeeded || log.find("update cancelled") != std::string::npos ||
                        log.find("update failed") != std::string::npos)
                << log;
            EXPECT_EQ(exit_code, succeeded ? 0 : 1) << err << log;
        } else {
            EXPECT_EQ(exit_code, c.exit_code) << err << log;
        }
        EXPECT_NE(err.find("user: closing the wizard"), std::string::npos) << err;
        // Nothing of the search outlives it: no question after the close.
        EXPECT_EQ(err.find("user: dialog", err.find("user: closing the wizard")), std::string::npos)
            << err;
        EXPECT_EQ(err.find("Next is enabled during the search"), std::string::npos) << err;
        EXPECT_NE(log.find("wizard closed"), std::string::npos) << log;
        EXPECT_EQ(count_of(log, "discovery started"), c.searches) << log;
    }
}

// A Ctrl-C in the terminal the wizard was started from, a kill, a logout:
// each is the Cancel button during the run. The FPGA's write, which cannot
// stop, ends whole; the wizard closes once the run has ended, with the
// run's own exit code; the second signal changes nothing.
TEST(WizardClose, ASignalDuringProgrammingEndsTheRunAndThenTheWizard) {
    KORVAN_REQUIRE_DISPLAY();
    const auto old_image = fpga_image("1.0.0");
    const auto new_image = fpga_image("1.1.0");
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        TempDir dir("korvan-signal");
        std::filesystem::create_directory(dir / "device");
        Subprocess::Options options;
        options.stdout_file = dir / "out";
        options.stderr_file = dir / "err";
        options.env = {{"TMPDIR", dir.path().string()},
                       {"XDG_STATE_HOME", (dir / "state").string()},
                       {"XDG_CACHE_HOME", (dir / "cache").string()},
                       {"LANG", "C.UTF-8"},
                       {"LANGUAGE", ""}};
        Subprocess program({KORVAN_WIZARD_CLOSE_PROGRAM, "signal-" + std::to_string(number),
                            (dir / "device").string()},
                           options);
        const int exit_code = program.wait(std::chrono::seconds(120));
        const std::string err = read_text(dir / "err");
        const std::string log = log_below(dir.path());
        ASSERT_NE(exit_code, -1) << "the program did not end\n" << err << log;
        ASSERT_NE(err.find("user: sending signal"), std::string::npos) << err;
        EXPECT_NE(log.find("signal received during the update; taken as Cancel"), std::string::npos)
            << log;
        EXPECT_NE(log.find("signal received again"), std::string::npos) << log;
        EXPECT_EQ(err.find("user: closing the wizard"), std::string::npos) << err;
        const bool succeeded = log.find("update successful") != std::string::npos;
        EXPECT_TRUE(succeeded || log.find("update cancelled") != std::string::npos) << log;
        EXPECT_EQ(exit_code, succeeded ? 0 : 1) << err << log;
        EXPECT_NE(log.find("wizard closed"), std::string::npos) << log;
        // The new image whole, or the old one untouched with erased flash
        // after it (the signal came before the erase).
        const auto flash = read_bytes(dir / "device" / "spi.bin");
        ASSERT_GE(flash.size(), new_image.size());
        const bool now_new = std::equal(new_image.begin(), new_image.end(), flash.begin());
        const bool still_old =
            std::equal(old_image.begin(), old_image.end(), flash.begin()) &&
            std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(old_image.size()),
                        flash.begin() + static_cast<std::ptrdiff_t>(new_image.size()),
                        [](std::uint8_t b) { return b == 0xff; });
        EXPECT_TRUE(now_new || still_old) << "the FPGA's flash holds neither image whole";
        EXPECT_EQ(now_new, succeeded || log.find("FPGA: updated") != std::string::npos) << log;
    }
}

}  // namespace
