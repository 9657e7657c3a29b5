// Ctrl-C during the Dante module's step, against the lab's module: in its
// download the module's netflash stops and its old firmware stays; once it
// has the image and checks it, the module writes it to the end, the cancel
// waits for it and the module ends updated. Each ending is what the module
// then reports, for one device and for four updated at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"

namespace {

using namespace korvan::test::cli;
using korvan::test::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::string> outcomes(const json& result) {
    std::vector<std::string> words;
    for (const json& c : result.at("components"))
        words.push_back(c.at("name").get<std::string>() + " " + c.at("outcome").get<std::string>());
    return words;
}

// The step a lab module shows (empty before it began one).
std::string step_of(const fs::path& folder) {
    std::string step;
    std::ifstream(folder / "step") >> step;
    return step;
}

// The Dante firmware of each lab device kept in `state`, by device id, as
// the devices report it in a later run.
std::map<std::string, std::string> dante_versions(const std::string& state, int devices) {
    CliRun run(
        {"--lab-devices", std::to_string(devices), "--lab-state", state, "--json", "devices"});
    EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
    std::map<std::string, std::string> versions;
    for (const json& e : run.events())
        if (e.value("event", "") == "device")
            versions[e.at("device").at("id").get<std::string>()] =
                e["components"]["dante"]["fw"].get<std::string>();
    return versions;
}

std::map<std::string, json> device_results(const std::vector<json>& events) {
    std::map<std::string, json> results;
    for (const json& e : events)
        if (e.value("event", "") == "device-result")
            results[e.at("device").at("id").get<std::string>()] = e;
    return results;
}

// The program shows the module's check: its flasher says it cannot stop.
bool shows_check(CliRun& run) {
    return run.await([](const json& e) {
        return e.value("event", "") == "progress" && e.value("phase", "") == "checking" &&
               e.value("cancellable", true) == false;
    });
}

bool says(CliRun& run, const std::string& text) {
    return run.await([&](const json& e) {
        return e.value("event", "") == "message" &&
               e.value("text", "").find(text) != std::string::npos;
    });
}

struct Ending {
    std::string name;
    std::vector<std::string> args;  // after the lab's own
    std::string held;               // the module's step when Ctrl-C comes
    std::string said;               // what the program answers the Ctrl-C with
    int exit_code;
    std::string result;
    std::vector<std::string> outcomes;
    std::string dante;  // the module's firmware afterwards
};

const std::vector<Ending> kEndings = {
    {"past the point of no return, the Dante module alone",
     {"update", "--yes", "--components", "dante"},
     "check",
     "Cancel requested: the Dante module step will finish first",
     0,
     "updated",
     {"Dante module updated"},
     "4.3.0"},
    {"past the point of no return, the rest skipped",
     {"--lab-sequential", "update", "--yes"},
     "check",
     "Cancel requested: the Dante module step will finish first",
     4,
     "cancelled",
     {"Dante module updated", "FPGA skipped", "Controller (STM32) skipped"},
     "4.3.0"},
    {"in the download",
     {"update", "--yes", "--components", "dante"},
     "download",
     "Cancelling",
     4,
     "cancelled",
     {"Dante module cancelled"},
     "4.2.0"},
};

TEST(CliDanteCancel, EndsAsTheModuleStandsWhenTheCancelComes) {
    KORVAN_REQUIRE_NETNS();
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.name);
        TempDir state("korvan-lab-state");
        TempDir steps("korvan-dante-steps");
        const auto hold = steps.write("hold-" + ending.held, "");
        std::vector<std::string> args = {"--time-model",        "--lab-state",
                                         state.path().string(), "--lab-dante-steps",
                                         steps.path().string(), "--json"};
        args.insert(args.end(), ending.args.begin(), ending.args.end());
        CliRun run(args);
        ASSERT_TRUE(run.until([&] { return step_of(steps.path()) == ending.held; })) << run.out();
        if (ending.held == "check") {
            ASSERT_TRUE(shows_check(run)) << run.out();
        }
        run.interrupt();
        ASSERT_TRUE(says(run, ending.said)) << run.out();
        fs::remove(hold);
        EXPECT_EQ(run.wait(), ending.exit_code) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), ending.result);
        EXPECT_EQ(outcomes(result), ending.outcomes);
        // The program ended after the module: what it reports then is final.
        EXPECT_EQ(dante_versions(state.path().string(), 1).at("loc:00002101"), ending.dante);
    }
}

// Four devices updated at once, each module held in the same step when
// Ctrl-C comes: each device ends as its module stands.
TEST(CliDanteCancel, FourDevicesEachEndAsTheirModuleStands) {
    KORVAN_REQUIRE_NETNS();
    const std::vector<std::string> ids = {"loc:00002101", "loc:00002201", "loc:00002301",
                                          "loc:00002401"};
    for (const Ending& ending : {kEndings[0], kEndings[2]}) {
        SCOPED_TRACE(ending.name);
        TempDir state("korvan-lab-state");
        TempDir steps("korvan-dante-steps");
        std::vector<fs::path> folders = {steps.path()};
        for (int k = 2; k <= 4; ++k)
            folders.push_back(steps.path() / ("device-" + std::to_string(k)));
        for (const auto& folder : folders) {
            fs::create_directories(folder);
            std::ofstream(folder / ("hold-" + ending.held));
        }
        // Each device with its own module, as the rack file pairs them.
        CliRun run({"--time-model", "--lab-devices", "4", "--lab-state", state.path().string(),
                    "--lab-dante-steps", steps.path().string(), "--rack",
                    lab_rack_file(state, 4).string(), "--json", "update", "--all", "--yes",
                    "--jobs", "4", "--components", "dante"});
        ASSERT_TRUE(run.until([&] {
            for (const auto& folder : folders)
                if (step_of(folder) != ending.held)
                    return false;
            return true;
        })) << run.out();
        if (ending.held == "check") {
            // Each device's flasher shows its module's check.
            ASSERT_TRUE(run.until([&] {
                int checking = 0;
                std::istringstream in(run.out());
                for (std::string line; std::getline(in, line);) {
                    const json e = json::parse(line, nullptr, false);
                    checking += !e.is_discarded() && e.value("event", "") == "progress" &&
                                e.value("phase", "") == "checking";
                }
                return checking >= 4;
            })) << run.out();
        }
        run.interrupt();
        ASSERT_TRUE(says(run, ending.said)) << run.out();
        for (const auto& folder : folders)
            fs::remove(folder / ("hold-" + ending.held));
        EXPECT_EQ(run.wait(), ending.exit_code) << run.out() << run.err();
        const auto results = device_results(run.events());
        ASSERT_EQ(results.size(), 4u) << run.out();
        for (const auto& [id, result] : results) {
            EXPECT_EQ(result.at("result"), ending.result) << id << " " << run.log();
            EXPECT_EQ(outcomes(result), ending.outcomes) << id;
        }
        const auto versions = dante_versions(state.path().string(), 4);
        for (const auto& id : ids) {
            ASSERT_TRUE(versions.count(id)) << id;
            EXPECT_EQ(versions.at(id), ending.dante) << id;
        }
    }
}

}  // namespace
