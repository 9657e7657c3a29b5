// The update journal from the command line: history lists what was done, an
// update cut off by kill -9 is named at the next start and resumed to a whole
// image, and a journal that cannot be used never stops an update.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli_run.h"
#include "host/device_lock.h"
#include "host/private_dir.h"
#include "support/hermetic.h"

using nlohmann::json;
using namespace korvan::test;
using namespace korvan::test::cli;

namespace {

TEST(CliJournal, HistoryListsEveryComponentOfEveryDevice) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    CliRun update({"--lab-devices", "2", "update", "--all", "--yes", "--components", "fpga,stm32"},
                  0, env);
    ASSERT_EQ(update.wait(), 0) << update.out() << update.err();
    CliRun history({"--json", "history"}, 0, env);
    ASSERT_EQ(history.wait(), 0) << history.err();
    std::multiset<std::tuple<std::string, std::string, std::string, std::string, std::string>> rows;
    for (const json& a : of_kind(history.events(), "attempt")) {
        auto text = [&](const char* key) { return a.at(key).get<std::string>(); };
        rows.insert(
            {text("serial"), text("location"), text("component"), text("to"), text("result")});
        EXPECT_EQ(a.at("from"), "1.0.0");
        EXPECT_EQ(a.at("model"), "Korvan Lab KL-1");
        EXPECT_EQ(a.at("digest").get<std::string>().rfind("sha256:", 0), 0u) << a;
        EXPECT_NE(a.at("log_file").get<std::string>().find("korvan-update.log"), std::string::npos);
    }
    using Row = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    EXPECT_EQ(rows,
              (std::multiset<Row>{{"FT5KORV1A", "loc:00002101", "fpga", "1.1.0", "updated"},
                                  {"FT5KORV1A", "loc:00002101", "stm32", "1.1.0", "updated"},
                                  {"FT5KORV2A", "loc:00002201", "fpga", "1.1.0", "updated"},
                                  {"FT5KORV2A", "loc:00002201", "stm32", "1.1.0", "updated"}}));
    // --device takes a location or a serial, as `devices` lists them.
    for (const std::string id : {"loc:00002201", "ft5korv2"}) {
        SCOPED_TRACE(id);
        CliRun one({"--json", "history", "--device", id}, 0, env);
        ASSERT_EQ(one.wait(), 0);
        const auto attempts = of_kind(one.events(), "attempt");
        EXPECT_EQ(attempts.size(), 2u);
        for (const json& a : attempts)
            EXPECT_EQ(a.at("serial"), "FT5KORV2A");
    }
    TempDir runs("korvan-json-runs");
    expect_valid(runs, {history.out()});
}

// kill -9 while a component is being written: the device is left
// half-written, the next start names the attempt as interrupted, and
// update --resume installs the same version again, whole. A controller cut
// off no longer identifies itself: the journal gives its model.
TEST(CliJournal, AKilledUpdateIsNamedAndResumedToAWholeImage) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        std::string key;
        std::string component;
        std::string memory;  // the lab device's file that holds its image
        std::vector<std::uint8_t> image;
    } cases[] = {
        {"fpga", "FPGA", "spi.bin", fpga_image("1.1.0")},
        {"stm32", "Controller (STM32)", "stm32.bin",
         read_bytes(korvan::lab::lab_files_dir() / "stm32-1.1.0.bin")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.component);
        TempDir state("korvan-state");
        TempDir lab("korvan-lab-state");
        const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
        const std::string at = lab.path().string();
        CliRun cut(
            {"--lab-state", at, "--time-model", "--json", "update", "--yes", "--components", c.key},
            0, env);
        ASSERT_TRUE(cut.await([&](const json& e) {
            return e.value("event", "") == "progress" && e["name"] == c.component &&
                   e["phase"] == "programming" && e["percent"] >= 10;
        })) << cut.out();
        cut.kill();
        EXPECT_EQ(cut.wait(), 128 + SIGKILL);
        EXPECT_NE(head(read_bytes(lab / "device-1" / c.memory), c.image.size()), c.image);

        CliRun devices({"--lab-state", at, "--json", "devices"}, 0, env);
        ASSERT_EQ(devices.wait(), 0) << devices.err();
        const auto interrupted = of_kind(devices.events(), "interrupted");
        ASSERT_EQ(interrupted.size(), 1u) << devices.out();
        EXPECT_EQ(interrupted[0].at("component"), c.key);
        EXPECT_EQ(interrupted[0].at("to"), "1.1.0");
        EXPECT_EQ(interrupted[0].at("serial"), "FT5KORV1A");
        EXPECT_EQ(interrupted[0].at("result"), "interrupted");
        const json listed = of_kind(devices.events(), "device").at(0);
        if (c.key == "fpga")
            EXPECT_EQ(listed.at("components").at("fpga").at("fw"), "") << listed;
        else
            EXPECT_TRUE(listed.at("device").at("model").is_null()) << listed;
        // Text says it on standard error, with what to do.
        CliRun text({"--lab-state", at, "devices"}, 0, env);
        ASSERT_EQ(text.wait(), 0);
        EXPECT_NE(text.err().find("An update was interrupted: " + c.component +
                                  " of Korvan Lab KL-1 (FT5KORV1A, loc:00002101): 1.0.0 -> "
                                  "1.1.0, started "),
                  std::string::npos)
            << text.err();
        EXPECT_NE(text.err().find("update --resume"), std::string::npos);

        CliRun resume({"--lab-state", at, "--json", "update", "--resume", "--yes"}, 0, env);
        ASSERT_EQ(resume.wait(), 0) << resume.out() << resume.err();
        const json result = last_of(resume.events(), "device-result");
        EXPECT_EQ(result.at("result"), "updated");
        EXPECT_EQ(result.at("version"), "1.1.0");
        ASSERT_EQ(result.at("components").size(), 1u);
        EXPECT_EQ(result["components"][0].at("component"), c.key);
        EXPECT_EQ(result["components"][0].at("name"), c.component);
        EXPECT_EQ(head(read_bytes(lab / "device-1" / c.memory), c.image.size()), c.image);

        // Resumed, the attempt is closed: nothing is named at the next start.
        CliRun history({"--lab-state", at, "--json", "history"}, 0, env);
        ASSERT_EQ(history.wait(), 0);
        EXPECT_TRUE(of_kind(history.events(), "interrupted").empty()) << history.out();
        std::vector<std::string> results;
        for (const json& a : of_kind(history.events(), "attempt"))
            results.push_back(a.at("result"));
        EXPECT_EQ(results, (std::vector<std::string>{"interrupted", "updated"}));
        TempDir runs("korvan-json-runs");
        expect_valid(runs, {devices.out(), resume.out(), history.out()});
    }
}

// Garbage where the journal should be: the update goes on, standard error
// and the log say once that it was moved aside, the garbage is kept there
// byte for byte, and a new journal records the run.
TEST(CliJournal, ACorruptJournalIsMovedAsideAndANewOneRecordsTheUpdate) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-state");
    const auto folder = state / "korvan-updater";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    const std::string garbage(4096, '\x5a');
    const auto journal = state.write("korvan-updater/updates.sqlite", garbage);
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    CliRun update({"update", "--yes", "--components", "stm32"}, 0, env);
    ASSERT_EQ(update.wait(), 0) << update.out() << update.err();
    const std::string said = "the update journal " + journal.string() + " was corrupt";
    const std::string err = update.err();
    const auto first = err.find(said);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(said, first + 1), std::string::npos) << "said twice:\n" << err;
    EXPECT_NE(err.find("file is not a database"), std::string::npos) << err;
    EXPECT_NE(read_text(folder / "korvan-update.log").find(said), std::string::npos);
    EXPECT_NE(update.out().find("Controller (STM32) updated to 1.1.0"), std::string::npos)
        << update.out();
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("updates.sqlite.corrupt-", 0) == 0)
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside.front()), garbage);
    CliRun history({"--json", "history"}, 0, env);
    ASSERT_EQ(history.wait(), 0) << history.err();
    const auto attempts = of_kind(history.events(), "attempt");
    ASSERT_EQ(attempts.size(), 1u) << history.out();
    EXPECT_EQ(attempts[0]["result"], "updated");
}

// Another copy of the program holds the device: this one says who and
// leaves the device as it was, both the USB components and the module.
TEST(CliJournal, ADeviceAnotherCopyUpdatesIsLeftAlone) {
    KORVAN_REQUIRE_NETNS();
    TempDir lab("korvan-lab-state");
    const std::map<std::string, std::string> env;
    // The lock another copy took: lab programs that share a state folder
    // share its devices, and keep their locks there.
    korvan::host::ensure_private_folder(lab / "locks");
    const korvan::host::DeviceLock other(lab / "locks", {"FT5KORV1A"});
    CliRun update({"--lab-state", lab.path().string(), "update", "--yes"}, 0, env);
    EXPECT_EQ(update.wait(), 1) << update.out() << update.err();
    const std::string said = update.out() + update.err();
    EXPECT_NE(said.find("The device FT5KORV1A is being updated by"), std::string::npos) << said;
    EXPECT_NE(said.find("(process " + std::to_string(::getpid()) + ")"), std::string::npos) << said;
    EXPECT_NE(head(read_bytes(lab / "device-1" / "spi.bin"), fpga_image("1.1.0").size()),
              fpga_image("1.1.0"));
    CliRun history({"--lab-state", lab.path().string(), "--json", "history"}, 0, env);
    ASSERT_EQ(history.wait(), 0);
    EXPECT_TRUE(of_kind(history.events(), "attempt").empty()) << history.out();
}

}  // namespace
