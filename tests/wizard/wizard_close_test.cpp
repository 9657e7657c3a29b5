// The program ends when the wizard closes, whatever the wizard was doing:
// wizard_close_program brings the real wizard into each state in a process
// of its own and closes it there; the process must end by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
