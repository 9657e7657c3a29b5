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

#include "cli_run.h"
#include "support/hermetic.h"
#include "support/logind_stand_in.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace korvan::test;
using namespace korvan::test::cli;

namespace {

// The program's system bus: the test's own logind, or one that is not there.
std::map<std::string, std::string> system_bus(const std::string& address) {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", address}};
}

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
    CliRun run({"--time-model", "--json", "update", "--yes", "--components", "fpga"}, 0,
               system_bus(logind->address()));
    ASSERT_TRUE(run.await([](const json& e) {
        return e.value("event", "") == "progress" && e.value("phase", "") == "programming";
    })) << run.out()
        << run.err();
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
    CliRun run({"--lab-devices", "2", "--json", "update", "--all", "--yes", "--components", "fpga"},
               0, system_bus("unix:path=/nonexistent/korvan-test/system_bus_socket"));
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_EQ(count_of(run.log(), "updating FPGA"), 2u) << run.log();
    EXPECT_EQ(count_of(run.log(), "logind is not available"), 1u) << run.log();
}

}  // namespace
