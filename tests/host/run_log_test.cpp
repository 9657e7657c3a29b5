// The run log is whole however the process ends: each line is in the file as
// soon as it is written, and a fatal signal leaves a last line naming it.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/run_log.h"
#include "support/temp_dir.h"
#include "util/background_task.h"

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

// What the log gives of a command line: every argument, and nothing that
// may be a secret.
TEST(RunLog, TheCommandLineIsLoggedWithoutSecrets) {
    using korvan::host::loggable_command_line;
    const struct {
        std::vector<std::string> args;
        std::string logged;
    } cases[] = {
        {{"--time-model", "update", "--yes"}, "--time-model update --yes"},
        {{"--catalog", "https://bob:hunter2@example.org/c.json"},
         "--catalog https://***@example.org/c.json"},
        {{"--catalog=https://bob@example.org/c.json"}, "--catalog=https://***@example.org/c.json"},
        // An @ in the path is no user name.
        {{"https://example.org/a@b"}, "https://example.org/a@b"},
        {{"--catalog", "https://example.org/c.json?token=abc&lang=de#top"},
         "--catalog https://example.org/c.json?token=***&lang=de#top"},
        {{"--password", "hunter2", "update"}, "--password *** update"},
        {{"--api-token=abc", "--Secret", "x"}, "--api-token=*** --Secret ***"},
        {{"--components", "fpga,stm32", "--hw", "fpga=2"}, "--components fpga,stm32 --hw fpga=2"},
        {{"--catalog", "/home/a b/catalog.json"}, "--catalog '/home/a b/catalog.json'"},
        {{"--model", "it's"}, "--model 'it'\\''s'"},
        {{""}, "''"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loggable_command_line(c.args), c.logged);
}

TEST(RunLog, TheHeadingGivesDateTimeZoneProgramAndVersion) {
    const std::string heading = korvan::host::run_log_heading("korvan-update", "1.4.0");
    EXPECT_TRUE(std::regex_match(
        heading,
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \(\S+\) korvan-update 1\.4\.0)")))
        << heading;
}

// The device tag heads each line its thread writes, also in the threads a
// device's work starts; a line for no device carries none.
TEST(RunLog, EveryLineNamesTheDeviceItsThreadWorksFor) {
    TempDir dir("korvan-run-log");
    const auto file = dir / "run.log";
    korvan::host::set_run_log_settings({file, false});
    korvan::host::start_run_log();
    SPDLOG_INFO("before any device");
    {
        const korvan::host::LogDevice outer("FT5KORV1A loc:00002101");
        SPDLOG_INFO("choosing");
        std::thread(korvan::util::with_log_device([] { SPDLOG_INFO("flashing"); })).join();
        korvan::util::BackgroundTask<int> task([] {
            SPDLOG_INFO("downloading");
            return 0;
        });
        task.get();
        {
            const korvan::host::LogDevice inner("FT5KORV2A loc:00002201");
            SPDLOG_INFO("second device");
        }
        SPDLOG_INFO("first device again");
    }
    std::thread([] { SPDLOG_INFO("a thread of no device"); }).join();
    SPDLOG_INFO("after the device");
    spdlog::default_logger()->flush();
    const std::string log = korvan::test::read_file(file);
    const struct {
        const char* text;
        const char* tag;  // "" for none
    } lines[] = {{"before any device", ""},
                 {"choosing", "FT5KORV1A loc:00002101"},
                 {"flashing", "FT5KORV1A loc:00002101"},
                 {"downloading", "FT5KORV1A loc:00002101"},
                 {"second device", "FT5KORV2A loc:00002201"},
                 {"first device again", "FT5KORV1A loc:00002101"},
                 {"a thread of no device", ""},
                 {"after the device", ""}};
    for (const auto& line : lines) {
        SCOPED_TRACE(line.text);
        const std::string tag = *line.tag ? std::string("[") + line.tag + "] " : "";
        // Time, level, source place, then the tag right before the text.
        const std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[info\] \[run_log_test\.cpp:\d+\] )" +
                               std::regex_replace(tag, std::regex(R"([\[\]\.])"), R"(\$&)") +
                               line.text + "\n");
        EXPECT_TRUE(std::regex_search(log, shape)) << log;
    }
}

}  // namespace
