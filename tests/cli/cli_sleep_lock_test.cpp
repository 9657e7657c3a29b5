// korvan-update-lab holds off sleep and shutdown while it programs: the lock
// comes from the update core, taken from a logind of the test's own on a
// private system bus, held during programming and released after; without
// logind the log says so once and the update goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/hermetic.h"
#include "support/logind_stand_in.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace korvan::test;

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program in a folder of its own, its system bus at `bus`.
class LockedRun {
public:
    LockedRun(const std::vector<std::string>& args, const std::string& bus) {
        std::vector<std::string> argv = {KORVAN_UPDATE_LAB};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess::Options options;
        options.stdout_file = m_dir / "out";
        options.stderr_file = m_dir / "err";
        options.env = {{"HOME", m_dir.path().string()},
                       {"XDG_STATE_HOME", (m_dir / "state").string()},
                       {"XDG_CACHE_HOME", (m_dir / "cache").string()},
                       {"DBUS_SYSTEM_BUS_ADDRESS", bus}};
        m_process = std::make_unique<Subprocess>(argv, options);
    }
    int wait() { return m_process->wait(std::chrono::seconds(240)); }
    std::string out() const { return read_text(m_dir / "out"); }
    std::string err() const { return read_text(m_dir / "err"); }
    // Waits, while the program runs, for an output line holding every part.
    bool await_line(const std::vector<std::string>& parts) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until && m_process->running()) {
            std::istringstream lines(out());
            for (std::string line; std::getline(lines, line);) {
                bool all = true;
                for (const auto& part : parts)
                    all = all && line.find(part) != std::string::npos;
                if (all)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string log() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir / "state"))
            if (entry.path().filename() == "korvan-update.log")
                return read_text(entry.path());
        return {};
    }

private:
    TempDir m_dir{"korvan-cli-sleep"};
    std::unique_ptr<Subprocess> m_process;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t times = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++times;
    return times;
}

TEST(CliSleepLock, HeldWhileProgrammingAndReleasedAfter) {
    KORVAN_REQUIRE_NETNS();
    std::unique_ptr<LogindStandIn> logind;
    try {
        logind = std::make_unique<LogindStandIn>();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no private system bus for the test: " << e.what();
    }
    // At the speed of real hardware the FPGA's programming lasts long enough
    // to be seen.
    LockedRun run({"--time-model", "--json", "update", "--yes", "--components", "fpga"},
                  logind->address());
    ASSERT_TRUE(run.await_line({"\"progress\"", "programming"})) << run.out() << run.err();
    EXPECT_EQ(logind->held(), 1);
    ASSERT_EQ(logind->requests().size(), 1u);
    EXPECT_EQ(logind->requests()[0].what, "sleep:shutdown");
    EXPECT_EQ(logind->requests()[0].mode, "block");
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_TRUE(logind->await_released());
    EXPECT_EQ(count_of(run.log(), "sleep and shutdown held off by logind"), 1u) << run.log();
}

// Two devices are two runs in one session: the missing logind is told once.
TEST(CliSleepLock, WithoutLogindTheLogSaysSoOnce) {
    KORVAN_REQUIRE_NETNS();
    LockedRun run(
        {"--lab-devices", "2", "--json", "update", "--all", "--yes", "--components", "fpga"},
        "unix:path=/nonexistent/korvan-test/system_bus_socket");
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_EQ(count_of(run.log(), "updating FPGA"), 2u) << run.log();
    EXPECT_EQ(count_of(run.log(), "logind is not available"), 1u) << run.log();
}

}  // namespace
