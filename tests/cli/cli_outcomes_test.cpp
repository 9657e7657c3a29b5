// What a command-line update says of a device is what the device reports
// when it is identified again after the run: a partly updated device is
// mixed, firmware that does not start is a failure, and a resumed update
// that completes the package says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "cli_run.h"
#include "support/hermetic.h"

using nlohmann::json;
using namespace korvan::test;
using namespace korvan::test::cli;

namespace {

constexpr const char* kMixed =
    "FPGA 1.1.0; Dante module 4.2.0 and Controller (STM32) 1.0.0 are older than the package";

// After an FPGA-only update the device is neither 1.0.0 nor 1.1.0: the run's
// end, `versions` and `devices` say it is mixed and how, in text and JSON.
TEST(CliOutcomes, AnFpgaOnlyUpdateLeavesAMixedDevice) {
    KORVAN_REQUIRE_NETNS();
    TempDir lab("korvan-lab-state");
    TempDir state("korvan-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    const std::string at = lab.path().string();
    CliRun update({"--lab-state", at, "update", "--yes", "--components", "fpga"}, 0, env);
    ASSERT_EQ(update.wait(), 0) << update.out() << update.err();
    EXPECT_NE(update.out().find("FPGA updated to 1.1.0. The package is not complete: " +
                                std::string(kMixed) + "."),
              std::string::npos)
        << update.out();

    CliRun versions({"--lab-state", at, "versions"}, 0, env);
    ASSERT_EQ(versions.wait(), 0) << versions.err();
    EXPECT_NE(versions.out().find("installed: mixed (" + std::string(kMixed) + ")"),
              std::string::npos)
        << versions.out();
    EXPECT_EQ(versions.out().find("already installed"), std::string::npos) << versions.out();

    CliRun devices({"--lab-state", at, "devices"}, 0, env);
    ASSERT_EQ(devices.wait(), 0) << devices.err();
    EXPECT_NE(devices.out().find("installed: mixed (" + std::string(kMixed) + ")"),
              std::string::npos)
        << devices.out();

    CliRun json_versions({"--lab-state", at, "--json", "versions"}, 0, env);
    CliRun json_devices({"--lab-state", at, "--json", "devices"}, 0, env);
    ASSERT_EQ(json_versions.wait(), 0);
    ASSERT_EQ(json_devices.wait(), 0);
    const json listed = of_kind(json_versions.events(), "versions").at(0);
    EXPECT_EQ(listed.at("current"), "mixed");
    EXPECT_EQ(listed.at("mixed"), kMixed);
    EXPECT_EQ(listed.at("verdict"), "upgrade");
    const json device = of_kind(json_devices.events(), "device").at(0);
    EXPECT_EQ(device.at("installed"), "mixed");

    // The rest of the package makes the device whole again.
    CliRun rest({"--lab-state", at, "--json", "update", "--yes"}, 0, env);
    ASSERT_EQ(rest.wait(), 0) << rest.out() << rest.err();
    const json result = of_kind(rest.events(), "device-result").at(0);
    EXPECT_EQ(result.at("result"), "updated");
    EXPECT_EQ(result.at("installed"), "1.1.0");
    EXPECT_FALSE(result.contains("mixed")) << result;
    for (const json& component : result.at("components")) {
        EXPECT_EQ(component.at("outcome"), "updated") << component;
        EXPECT_FALSE(component.at("reported").is_null()) << component;
    }
    TempDir runs("korvan-json-runs");
    expect_valid(runs, {json_versions.out(), json_devices.out(), rest.out()});
}

// New firmware that does not start: the device keeps reporting the old
// version, and the run ends failed, in text, JSON and the journal, which
// keeps the version the device reported.
TEST(CliOutcomes, FirmwareThatDoesNotStartFailsTheRun) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        const char* name;
        std::vector<std::string> fault;
        int exit_code;
        const char* result;    // of the device and of the journal's attempt
        const char* reported;  // in the journal
    } cases[] = {
        {"the new firmware starts", {}, 0, "updated", "1.1.0"},
        {"the new firmware does not start",
         {"--lab-fault", "old-version-after-update"},
         1,
         "failed",
         "1.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir state("korvan-state");
        const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
        std::vector<std::string> args = c.fault;
        for (const char* arg : {"--json", "update", "--yes", "--components", "fpga"})
            args.push_back(arg);
        CliRun run(args, 0, env);
        EXPECT_EQ(run.wait(), c.exit_code) << run.out() << run.err();
        const json result = of_kind(run.events(), "device-result").at(0);
        EXPECT_EQ(result.at("result"), c.result);
        EXPECT_EQ(result.at("components").at(0).at("outcome"), c.result);
        EXPECT_EQ(result.at("components").at(0).at("reported"), c.reported);

        CliRun history({"--json", "history"}, 0, env);
        ASSERT_EQ(history.wait(), 0) << history.err();
        const auto attempts = of_kind(history.events(), "attempt");
        ASSERT_EQ(attempts.size(), 1u) << history.out();
        EXPECT_EQ(attempts[0].at("result"), c.result);
        EXPECT_EQ(attempts[0].at("reported"), c.reported);
        TempDir runs("korvan-json-runs");
        expect_valid(runs, {run.out(), history.out()});
    }
    // In text, the failure names what the device reports.
    CliRun text(
        {"--lab-fault", "old-version-after-update", "update", "--yes", "--components", "fpga"});
    EXPECT_EQ(text.wait(), 1);
    EXPECT_NE(text.err().find("The FPGA still reports 1.0.0 after 1.1.0 was programmed"),
              std::string::npos)
        << text.err();
    EXPECT_NE(text.out().find("update failed"), std::string::npos) << text.out();
}

// kill -9 once the Dante module is updated, while the others are written:
// the controller no longer identifies itself, so the resumed update cannot
// tell beforehand what the Dante module has. Read back after the run, the
// device has the whole package, and the end says so.
TEST(CliOutcomes, AResumedUpdateThatFinishesThePackageSaysItIsComplete) {
    KORVAN_REQUIRE_NETNS();
    TempDir lab("korvan-lab-state");
    TempDir state("korvan-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    const std::string at = lab.path().string();
    CliRun cut({"--lab-state", at, "--time-model", "--json", "update", "--yes"}, 0, env);
    ASSERT_TRUE(cut.await([](const json& e) {
        return e.value("event", "") == "component" && e.value("step", "") == "end" &&
               e.value("component", "") == "dante";
    })) << cut.out();
    cut.kill();
    EXPECT_EQ(cut.wait(), 128 + SIGKILL);
    ASSERT_EQ(of_kind(cut.events(), "component").back().at("outcome"), "updated") << cut.out();

    CliRun resume({"--lab-state", at, "update", "--resume", "--yes"}, 0, env);
    ASSERT_EQ(resume.wait(), 0) << resume.out() << resume.err();
    EXPECT_NE(resume.out().find("update successful, 1.1.0 installed."), std::string::npos)
        << resume.out();
    EXPECT_EQ(resume.out().find("not complete"), std::string::npos) << resume.out();

    CliRun versions({"--lab-state", at, "--json", "versions"}, 0, env);
    ASSERT_EQ(versions.wait(), 0);
    EXPECT_EQ(of_kind(versions.events(), "versions").at(0).at("current"), "1.1.0");
}

}  // namespace
