// The run log is whole however the process ends: each line is in the file as
// soon as it is written, and a fatal signal leaves a last line naming it.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <string>

#include "host/run_log.h"
#include "support/temp_dir.h"

namespace {

using korvan::test::TempDir;

// Starts a run log in `file`, writes one step and dies of `number`.
[[noreturn]] void log_then_die(const std::filesystem::path& file, int number) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer takes SIGSEGV, SIGBUS and SIGFPE itself: the log's
    // handler would hand them on to it, and it reports and exits instead of
    // dying of the signal. The dying process leaves the signal to the system
    // first, as a build without the sanitizer does.
    std::signal(number, SIG_DFL);
#endif
    korvan::host::set_run_log_settings({file, false});
    korvan::host::start_run_log();
    SPDLOG_INFO("step before the crash");
    std::raise(number);
    std::abort();  // not reached: the signal ends the process
}

TEST(RunLog, AFatalSignalLeavesEveryLineAndNamesTheSignal) {
    const struct {
        int number;
        const char* name;
    } cases[] = {{SIGSEGV, "SIGSEGV"},
                 {SIGABRT, "SIGABRT"},
                 {SIGBUS, "SIGBUS"},
                 {SIGFPE, "SIGFPE"},
                 {SIGILL, "SIGILL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("korvan-run-log");
        const auto file = dir / "KorvanUpdater.log";
        EXPECT_EXIT(log_then_die(file, c.number), testing::KilledBySignal(c.number), "");
        const std::string log = korvan::test::read_file(file);
        EXPECT_NE(log.find("step before the crash"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("[fatal] signal ") + c.name), std::string::npos) << log;
    }
}

}  // namespace
