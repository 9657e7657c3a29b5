// korvan-update-lab as a script runs it: no terminal, output into files, the
// lab devices inside the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/signature.h"
#include "catalog_sign/signing.h"
#include "cli_run.h"
#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/version_record.h"
#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "update/usb_bus_share.h"

using nlohmann::json;
using namespace korvan::test;
using namespace korvan::test::cli;

namespace {

std::vector<std::string> outcomes(const json& result) {
    std::vector<std::string> words;
    for (const json& c : result.at("components"))
        words.push_back(c.at("name").get<std::string>() + " " + c.at("outcome").get<std::string>());
    return words;
}

TEST(CliLab, ExitCodesAndFlagsNamedWithoutATerminal) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string said;  // on standard output or error
    } cases[] = {
        {{"--help"}, 0, "4  cancelled"},
        {{"--version"}, 0, "korvan-update-lab " KORVAN_PROJECT_VERSION "\n"},
        {{"devices"}, 0, "(uart-fpgaflash): ok location=loc:00002102"},
        // A word that is no command is named, with the nearest command.
        {{"frobnicate"}, 2, "unknown command 'frobnicate'; the commands are devices, versions"},
        {{"updte"}, 2, "unknown command 'updte'; did you mean 'update'?"},
        {{"--catalog", "devices", "vrsions"},
         2,
         "unknown command 'vrsions'; did you mean 'versions'?"},
        // The program's options after the command, as a shell user writes them.
        {{"devices", "--lab-devices", "0"}, 3, "No device found"},
        {{"versions", "--json"}, 0, "\"event\":\"versions\""},
        {{"update", "--json"}, 2, "\"code\":\"needs-answer\""},
        {{"history", "--json"}, 0, "\"command\":\"history\",\"event\":\"result\""},
        {{"update", "--bogus"}, 2, "--bogus"},
        {{"--lab-devices", "0", "devices"}, 3, "No device found"},
        // A question is pending and no flag answers it: fails at once.
        {{"update"}, 2, "--yes"},
        {{"--lab-devices", "2", "update", "--yes"},
         2,
         "--all to update every one of them, or --device ID"},
        {{"--lab-devices", "2", "update", "--yes", "--device", "loc:00002301"},
         3,
         "No device \"loc:00002301\" is connected"},
        {{"--lab-devices", "2", "versions", "--device", "FT5KORV9"}, 3, "FT5KORV2A"},
        {{"update", "--yes", "--all", "--device", "FT5KORV1"}, 2, "excludes"},
        {{"update", "--yes", "--hw", "fpga=1"}, 2, "--hw requires --model"},
        {{"update", "--yes", "--version", "9.9"}, 2, "available: 1.1.0 1.0.0"},
        {{"update", "--yes", "--components", "fpga,gpu"}, 2, "no component \"gpu\""},
        {{"update", "--yes", "--model", "No Such Model"}, 2, "--model"},
        {{"--catalog", "/nonexistent/catalog", "versions"}, 2, "no catalog file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        CliRun run(c.args);
        EXPECT_EQ(run.wait(), c.code);
        EXPECT_NE((run.out() + run.err()).find(c.said), std::string::npos)
            << run.out() << run.err();
    }
}

// A controller that answers "id" with a record nobody can read: discovery
// reads no further than an answer may be long, keeps the device as
// unidentified and says why (the parse error, never a wait for the
// timeout), whether the record is garbage, cut off, far too large or endless.
TEST(CliLab, UnreadableIdentificationRecordsLeaveTheDeviceUnidentifiedAndSayWhy) {
    KORVAN_REQUIRE_NETNS();
    const struct {
        const char* fault;
        const char* parser_said;  // in the parse error's text
    } cases[] = {
        {"id-garbage", "syntax error while parsing value"},
        {"id-truncated", "unexpected end of input"},
        {"id-huge", "unexpected end of input"},
        {"id-endless", "unexpected end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        CliRun run({"-v", "--lab-fault", c.fault, "devices"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        const std::string said = run.out() + run.err();
        EXPECT_NE(said.find("1. (unidentified device) at loc:00002101"), std::string::npos) << said;
        EXPECT_NE(said.find("the device's identification is unusable: "), std::string::npos)
            << said;
        EXPECT_NE(said.find(c.parser_said), std::string::npos) << said;
        EXPECT_EQ(said.find("timeout"), std::string::npos) << said;
    }
}

// Every --json run, whatever its command and however it ends, keeps to the
// events' schema file: a start event first, exactly one result event last,
// every line valid, checked by an independent validator (python3-jsonschema).
TEST(CliLab, JsonRunsKeepToTheEventsSchema) {
    KORVAN_REQUIRE_NETNS();
    TempDir kept("korvan-lab-state");  // a device whose updates last from run to run
    const std::string at = kept.path().string();
    const std::string text = korvan::lab::lab_catalog_text({});
    const std::string broken =
        kept.write("broken/catalog.json", text.substr(0, text.size() / 2)).string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;  // the code of the run's error event; empty: none
    } cases[] = {
        {{"devices"}, 0, ""},
        {{"versions"}, 0, ""},
        {{"update", "--yes"}, 0, ""},
        {{"--lab-devices", "2", "update", "--all", "--yes", "--components", "fpga,stm32"}, 0, ""},
        // Part of the package, then the rest, then nothing left to do.
        {{"--lab-state", at, "update", "--yes", "--components", "stm32"}, 0, ""},
        {{"--lab-state", at, "update", "--yes"}, 0, ""},
        {{"--lab-state", at, "update", "--yes"}, 0, ""},
        {{"history"}, 0, ""},
        // Refusals: a question that no flag answers.
        {{"update"}, 2, "needs-answer"},
        {{"--lab-devices", "2", "update", "--yes"}, 2, "needs-answer"},
        // Failures.
        {{"--lab-fault", "unplug-during-fpga", "update", "--yes", "--components", "fpga"},
         1,
         "update-failed"},
        {{"--lab-fault", "busy-b", "devices"}, 1, "device-not-accessible"},
        // The device's model is unknown: its command interface cannot be opened.
        {{"--lab-fault", "busy-a", "update", "--yes"}, 1, "device-not-accessible"},
        {{"--lab-devices", "0", "versions"}, 3, "no-device"},
        {{"--catalog", broken, "versions"}, 1, "catalog-failed"},
        // Usage errors, found by the parser and after it.
        {{"update", "--bogus"}, 2, "usage"},
        {{"--catalog", "/nonexistent/catalog", "versions"}, 2, "usage"},
        {{"update", "--yes", "--version", "9.9"}, 2, "usage"},
    };
    TempDir runs("korvan-json-runs");
    std::vector<std::string> validate = {"python3", KORVAN_EVENTS_VALIDATOR, KORVAN_EVENTS_SCHEMA};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(command_line(args));
        CliRun run(args);
        EXPECT_EQ(run.wait(), c.code) << run.err();
        validate.push_back(runs.write("run-" + std::to_string(i), run.out()).string());
        const auto events = run.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().value("exit_code", -1), c.code) << events.back();
        const json error = last_of(events, "error");
        EXPECT_EQ(error.is_null() ? "" : error.at("code").get<std::string>(), c.error);
        // JSON says it all: standard error holds no error text of its own.
        if (!error.is_null()) {
            EXPECT_EQ(run.err().find(error.at("text").get<std::string>()), std::string::npos)
                << run.err();
        }
    }
    std::string faults;
    EXPECT_EQ(run_command(validate, &faults), 0) << faults;
}

// "component" is the key --components takes in every event and "name" the
// description beside it, so that a script matches a progress line, an
// outcome or a journal attempt to what it asked for.
TEST(CliLab, JsonComponentIsTheKeyAndNameItsDescription) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-state");
    TempDir lab("korvan-lab-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    const std::string at = lab.path().string();
    CliRun versions({"--lab-state", at, "--json", "versions"}, 0, env);
    ASSERT_EQ(versions.wait(), 0) << versions.err();
    std::map<std::string, std::string> names;  // key -> description, as versions lists them
    const json listed = last_of(versions.events(), "versions");
    for (const json& row : listed.at("components"))
        names[row.at("component").get<std::string>()] = row.at("name").get<std::string>();
    ASSERT_EQ(names.count("stm32"), 1u) << versions.out();
    EXPECT_EQ(names["stm32"], "Controller (STM32)");

    CliRun update({"--lab-state", at, "--json", "update", "--yes", "--components", "fpga,stm32"}, 0,
                  env);
    ASSERT_EQ(update.wait(), 0) << update.err();
    CliRun history({"--json", "history"}, 0, env);
    ASSERT_EQ(history.wait(), 0) << history.err();
    std::vector<json> named;  // every object that names a component
    for (const json& e : update.events()) {
        const std::string kind = e.value("event", "");
        if (kind == "component" || kind == "progress")
            named.push_back(e);
        if (kind == "device-result") {
            for (const json& c : e.at("components"))
                named.push_back(c);
            for (const json& c : e.at("left_out"))
                named.push_back(c);
        }
    }
    for (const json& e : history.events())
        if (e.value("event", "") == "attempt")
            named.push_back(e);
    std::set<std::string> seen;
    for (const json& e : named) {
        const std::string key = e.at("component").get<std::string>();
        ASSERT_EQ(names.count(key), 1u) << "not a key: " << e;
        EXPECT_EQ(e.at("name"), names[key]) << e;
        seen.insert(key);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"dante", "fpga", "stm32"}));
}
// Text output as apt and fwupdmgr give it: results and progress on standard
// output, errors and warnings on standard error, so that a script reading
// standard output never mistakes an error for a result.
TEST(CliLab, TextErrorsGoToStandardErrorAndStandardOutputStaysClean) {
    KORVAN_REQUIRE_NETNS();
    // Without a terminal, plain lines say what the program is doing before
    // it has anything to show.
    const std::string stages = "Loading the device catalog...\nLooking for devices...\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error;  // on standard error
        std::string out;    // standard output, whole
    } cases[] = {
        {{"update"}, 2, "Use --yes to update without a question.", stages},
        {{"update", "--yes", "--version", "9.9"}, 2, "--version: no firmware package 9.9", stages},
        {{"--lab-devices", "0", "devices"}, 3, "No device found.", stages},
        {{"--lab-fault", "busy-a", "update", "--yes"}, 1, "Another program is using", stages},
        {{"--catalog", "/nonexistent/catalog", "versions"}, 2, "no catalog file", ""},
        {{"update", "--bogus"}, 2, "--bogus", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        CliRun run(c.args);
        EXPECT_EQ(run.wait(), c.code);
        EXPECT_NE(run.err().find(c.error), std::string::npos) << run.err();
        EXPECT_EQ(run.out(), c.out);
    }
    // A failed update: its progress and outcome on standard output, the
    // failure and the warnings on standard error.
    CliRun failed({"--lab-fault", "unplug-during-fpga", "update", "--yes", "--components", "fpga"});
    EXPECT_EQ(failed.wait(), 1);
    const std::string out = failed.out();
    const std::string err = failed.err();
    EXPECT_EQ(out.rfind(stages, 0), 0u) << out;
    EXPECT_NE(out.find("updating FPGA of Korvan Lab KL-1 at loc:00002101\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("FPGA: failed\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("disconnected"), std::string::npos) << out;
    EXPECT_EQ(out.find("Do not disconnect"), std::string::npos) << out;
    EXPECT_NE(err.find("Update failed: The device was disconnected"), std::string::npos) << err;
    EXPECT_NE(err.find("Do not disconnect or power off"), std::string::npos) << err;
}

// A catalog that cannot be used is named on standard error with why, and
// without a device model the run ends with exit code 1: the catalog is at
// fault, not the device ("No device found", exit code 3, was wrong).
TEST(CliLab, ABrokenCatalogIsNamedAndEndsInExitCode1) {
    KORVAN_REQUIRE_NETNS();
    TempDir dir("korvan-catalogs");
    // Cut off halfway, as by a broken copy.
    const std::string text = korvan::lab::lab_catalog_text({});
    const std::string half = text.substr(0, text.size() / 2);
    const auto truncated = dir.write("truncated/catalog.json", half);
    const auto last_line = half.rfind('\n');
    const std::string position =
        "line " + std::to_string(std::count(half.begin(), half.end(), '\n') + 1) + ", column " +
        std::to_string(half.size() - (last_line == std::string::npos ? 0 : last_line + 1) + 1);
    // The lab's own catalog beside a signature that is not its.
    const auto forged = dir.write("forged/catalog.json", korvan::lab::lab_catalog_text({}));
    dir.write("forged/catalog.json.sig", std::string(64, 'x'));
    const std::string nobody =
        "http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/catalog.json";
    const struct {
        std::string argument;
        std::string said;  // after "Catalog document left out: <URL>: "
    } cases[] = {
        {truncated.string(), "not valid JSON at " + position + ": syntax error"},
        {nobody, "could not be fetched (5 attempts): Download failed: Couldn't connect to server"},
        {forged.string(),
         "refused: its signature was not made over this document by a trusted key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const std::string url =
            c.argument.rfind("http", 0) == 0 ? c.argument : "file://" + c.argument;
        CliRun run({"--catalog", c.argument, "devices"});
        EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
        const std::string err = run.err();
        EXPECT_NE(err.find("Catalog document left out: " + url + ": " + c.said), std::string::npos)
            << err;
        EXPECT_NE(err.find("No device model is left, so no device can be updated."),
                  std::string::npos)
            << err;
        EXPECT_EQ((run.out() + err).find("No device found"), std::string::npos) << run.out() << err;

        // The same report in JSON lines (whatever events frame it), and the same ending.
        CliRun json_run({"--json", "--catalog", c.argument, "devices"});
        EXPECT_EQ(json_run.wait(), 1) << json_run.out() << json_run.err();
        auto said = [&](const std::string& text) {
            const auto events = json_run.events();
            return std::any_of(events.begin(), events.end(), [&](const json& event) {
                return event.dump().find(text) != std::string::npos;
            });
        };
        EXPECT_TRUE(said(url + ": " + c.said)) << json_run.out();
        EXPECT_TRUE(said("No device model is left")) << json_run.out();
        EXPECT_FALSE(said("no device found")) << json_run.out();
        EXPECT_EQ(last_of(json_run.events(), "error").value("code", ""), "catalog-failed");
    }
}

// Freshness of a signed catalog, as a user meets it: a document signed a
// month ago is taken with a warning (unless the allowed age is raised); an
// older edition served after a newer one was used is refused, in a later run.
TEST(CliLab, AnOldCatalogIsWarnedOfAndAnOlderEditionRefused) {
    KORVAN_REQUIRE_NETNS();
    TempDir dir("korvan-catalogs");
    TempDir state("korvan-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    // The lab catalog as a lab program writes it (its ports do not matter here).
    const std::string text = korvan::lab::lab_catalog_text({});
    const std::string key =
        read_text(korvan::test::source_dir() / "lab/korvan_lab/keys/lab-catalog.key");
    const auto catalog = dir.write("catalog.json", text);
    const std::string url = "file://" + catalog.string();
    auto sign = [&](std::uint64_t sequence, int days_ago) {
        catalog_trust::SignedFacts facts;
        facts.sequence = sequence;
        facts.issued_at = static_cast<std::int64_t>(std::time(nullptr)) - days_ago * 86400;
        dir.write("catalog.json.sig", catalog_signing::sign(key, text, facts));
    };

    sign(200, 30);
    CliRun stale({"--catalog", catalog.string(), "devices"}, 0, env);
    EXPECT_EQ(stale.wait(), 0) << stale.err();
    EXPECT_NE(stale.err().find("Catalog: catalog document " + url + " was signed "),
              std::string::npos)
        << stale.err();
    EXPECT_NE(stale.err().find("30 days ago, longer ago than the 7 days allowed"),
              std::string::npos)
        << stale.err();

    CliRun allowed({"--catalog-max-age", "60", "--catalog", catalog.string(), "devices"}, 0, env);
    EXPECT_EQ(allowed.wait(), 0) << allowed.err();
    EXPECT_EQ(allowed.err().find("Catalog: "), std::string::npos) << allowed.err();

    sign(100, 1);
    CliRun replayed({"--catalog", catalog.string(), "devices"}, 0, env);
    EXPECT_EQ(replayed.wait(), 1) << replayed.err();
    EXPECT_NE(replayed.err().find("Catalog document left out: " + url +
                                  ": refused: it is older than the one used before: its "
                                  "sequence is 100"),
              std::string::npos)
        << replayed.err();
}

// A cache or state folder that is a link (someone else may have put it
// there) is refused: a message on standard error and exit code 1, nothing
// written through the link, never an abort.
TEST(CliLab, ARefusedFolderEndsInAnError) {
    KORVAN_REQUIRE_NETNS();
    for (const std::string variable : {"XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        SCOPED_TRACE(variable);
        TempDir base("korvan-refused");
        std::filesystem::create_directory(base / "elsewhere");
        std::filesystem::create_directory_symlink(base / "elsewhere", base / "korvan-updater");
        CliRun run({"update", "--yes"}, 0, {{variable, base.path().string()}});
        EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
        EXPECT_NE(run.err().find("Cannot use the folder " + (base / "korvan-updater").string()),
                  std::string::npos)
            << run.err();
        EXPECT_TRUE(std::filesystem::is_empty(base / "elsewhere"));
    }
}

// The last five runs keep their logs, so that a `versions` after a failed
// update does not erase the failure's log.
TEST(CliLab, TheLastFiveLogsAreKept) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    CliRun failed({"update", "--yes", "--version", "9.9"}, 0, env);
    EXPECT_EQ(failed.wait(), 2);
    for (int i = 0; i < 4; ++i) {
        CliRun later({"update", "--yes", "--version", "8.8"}, 0, env);
        EXPECT_EQ(later.wait(), 2) << later.out() << later.err();
    }
    const auto logs = state / "korvan-updater";
    EXPECT_NE(read_text(logs / "korvan-update.4.log").find("options: update --yes --version 9.9"),
              std::string::npos);
    for (const char* name : {"korvan-update.log", "korvan-update.1.log", "korvan-update.3.log"})
        EXPECT_NE(read_text(logs / name).find("options: update --yes --version 8.8"),
                  std::string::npos)
            << name;
    CliRun another({"update", "--yes", "--version", "8.8"}, 0, env);
    EXPECT_EQ(another.wait(), 2);
    EXPECT_FALSE(std::filesystem::exists(logs / "korvan-update.5.log"));
    EXPECT_EQ(read_text(logs / "korvan-update.4.log").find("--version 9.9"), std::string::npos);
}

// Commands that only look (devices, versions, history) append to a log of
// their own: however many follow a failed update, its log stays where it is.
TEST(CliLab, LookingUpNeverPushesOutTheLogOfAnUpdate) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-state");
    const std::map<std::string, std::string> env = {{"XDG_STATE_HOME", state.path().string()}};
    CliRun failed({"--lab-fault", "unplug-during-fpga", "update", "--yes", "--components", "fpga"},
                  0, env);
    EXPECT_EQ(failed.wait(), 1);
    const auto logs = state / "korvan-updater";
    const std::string update_log = read_text(logs / "korvan-update.log");
    ASSERT_NE(update_log.find("update failed: The device was disconnected"), std::string::npos)
        << update_log;
    const std::vector<std::vector<std::string>> lookups = {{"devices"}, {"versions"}, {"history"},
                                                           {"devices"}, {"versions"}, {"history"}};
    for (const auto& args : lookups) {
        CliRun lookup(args, 0, env);
        EXPECT_EQ(lookup.wait(), 0) << lookup.err();
    }
    EXPECT_EQ(read_text(logs / "korvan-update.log"), update_log);
    EXPECT_FALSE(std::filesystem::exists(logs / "korvan-update.1.log"));
    // Each look-up is there, one after the other, each from its own heading.
    const std::string query_log = read_text(logs / "korvan-update-query.log");
    std::size_t at = 0;
    for (const auto& args : lookups) {
        at = query_log.find("options: " + args[0] + "\n", at);
        ASSERT_NE(at, std::string::npos) << args[0] << " missing or out of order:\n" << query_log;
    }
    std::size_t headings = 0;
    for (std::size_t from = 0;
         (from = query_log.find(" korvan-update-lab ", from)) != std::string::npos; ++from)
        ++headings;
    EXPECT_EQ(headings, lookups.size()) << query_log;
}

// The log of a rack's update as a maintainer reads it: when and what ran,
// every device found with its versions, each line of a device's update
// naming the device, the flash chip of each, and what each holds after.
TEST(CliLab, TheLogOfSeveralDevicesNamesTheDeviceOnEachOfItsLines) {
    KORVAN_REQUIRE_NETNS();
    TempDir dir("korvan-rack-log");
    const std::string rack = lab_rack_file(dir, 4).string();
    const std::vector<std::string> args = {"--lab-devices",
                                           "4",
                                           "--lab-fault",
                                           "unplug-during-fpga",
                                           "--lab-fault-device",
                                           "3",
                                           "--rack",
                                           rack,
                                           "update",
                                           "--all",
                                           "--yes"};
    CliRun run(args);
    EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
    const std::string log = run.log();
    std::vector<std::string> lines;
    {
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    ASSERT_GT(lines.size(), 2u) << log;
    const std::string head = R"(^\[\d\d:\d\d:\d\d\.\d{3}\] \[info\] \[[^\]]+\] )";
    EXPECT_TRUE(std::regex_search(
        lines[0], std::regex(head + R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} \(\S+\) )"
                                    R"(korvan-update-lab \d+\.\d+\.\d+)")))
        << lines[0];
    EXPECT_TRUE(std::regex_search(
        lines[1], std::regex(head +
                             "options: --lab-devices 4 --lab-fault unplug-during-fpga "
                             "--lab-fault-device 3 --rack " +
                             rack + " update --all --yes$")))
        << lines[1];
    const std::string tags[] = {"FT5KORV1A loc:00002101", "FT5KORV2A loc:00002201",
                                "FT5KORV3A loc:00002301", "FT5KORV4A loc:00002401"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(tags[i]);
        EXPECT_NE(log.find("device " + std::to_string(i + 1) + ": " + tags[i] +
                           ", model \"Korvan Lab KL-1\", installed dante 4.2.0"),
                  std::string::npos)
            << log;
        std::size_t jedec = 0;
        for (const std::string& line : lines)
            if (line.find("FPGA flash JEDEC id") != std::string::npos &&
                line.find("[" + tags[i] + "]") != std::string::npos)
                ++jedec;
        EXPECT_EQ(jedec, 1u) << log;
    }
    // The failure names device 3, and only device 3 failed.
    std::vector<std::string> failures;
    for (const std::string& line : lines)
        if (line.find("update failed: The device was disconnected") != std::string::npos)
            failures.push_back(line);
    ASSERT_EQ(failures.size(), 1u) << log;
    EXPECT_NE(failures[0].find("[" + tags[2] + "] update failed"), std::string::npos)
        << failures[0];
    // As each device was read back after its run: the unplugged one answers
    // nothing, so nothing it was given is confirmed.
    EXPECT_NE(log.find("[" + tags[2] +
                       "] versions after the run: dante unknown (programmed, not confirmed by "
                       "the device), fpga unknown (failed)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[" + tags[0] +
                       "] versions after the run: dante 4.3.0 (updated), fpga 1.1.0 (updated), "
                       "stm32 1.1.0 (updated)"),
              std::string::npos)
        << log;
    // What runs for one device, on whatever thread, says which.
    for (const std::string& line : lines)
        for (const char* source : {"[flash_run.cpp:", "[fpga_flasher.cpp:", "[download_run.cpp:",
                                   "[dante_flasher.cpp:", "[commands.cpp:"})
            if (line.find(source) != std::string::npos &&
                line.find("updating 4 device(s)") == std::string::npos) {
                EXPECT_NE(line.find("] [FT5KORV"), std::string::npos) << line;
            }
}

TEST(CliLab, WholeUpdateInJsonLines) {
    KORVAN_REQUIRE_NETNS();
    CliRun run({"--json", "update", "--yes"});
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    const auto events = run.events();
    const json result = last_of(events, "device-result");
    EXPECT_EQ(result.at("result"), "updated");
    EXPECT_EQ(result.at("version"), "1.1.0");
    EXPECT_EQ(last_of(events, "result").at("devices").at(0), [&] {
        json row = result;
        row.erase("event");
        row["status"] = "ok";
        return row;
    }());
    EXPECT_EQ(outcomes(result), (std::vector<std::string>{"Dante module updated", "FPGA updated",
                                                          "Controller (STM32) updated"}));
    // Progress only goes forward within a phase, and the FPGA is written and verified whole.
    std::set<std::string> fpga_phases;
    for (const json& event : events) {
        if (event.value("event", "") != "progress" || event.at("component") != "fpga")
            continue;
        fpga_phases.insert(event.at("phase").get<std::string>());
        EXPECT_LE(event.at("current").get<std::uint64_t>(), event.at("total").get<std::uint64_t>());
    }
    EXPECT_TRUE(fpga_phases.count("programming") && fpga_phases.count("verifying"));
    // The FPGA's fast transport never falls back on the lab's chip.
    for (const json& event : events) {
        if (event.value("event", "") == "message") {
            EXPECT_EQ(event.at("text").get<std::string>().find("fast transfer failed"),
                      std::string::npos)
                << event.dump();
        }
    }
}

TEST(CliLab, AllUpdatesEveryDeviceAndSumsUp) {
    KORVAN_REQUIRE_NETNS();
    CliRun run(
        {"--lab-devices", "3", "--json", "update", "--all", "--yes", "--components", "fpga,stm32"});
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    const auto events = run.events();
    const json summary = last_of(events, "result");
    EXPECT_EQ(summary.at("status"), "ok");
    // The Dante modules the network query found, whose USB devices are not
    // known, are devices of their own; nothing asked for is theirs, so they
    // are not among the devices of this run.
    ASSERT_EQ(summary.at("devices").size(), 3u);
    std::set<std::string> ids;
    for (const json& device : summary["devices"]) {
        EXPECT_EQ(device.at("exit_code"), 0);
        EXPECT_EQ(device.at("result"), "updated");
        ids.insert(device.at("device").at("id").get<std::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"loc:00002101", "loc:00002201", "loc:00002301"}));
    int updated = 0;
    for (const json& event : events)
        if (event.value("event", "") == "device-result" && event["result"] == "updated") {
            EXPECT_EQ(outcomes(event),
                      (std::vector<std::string>{"FPGA updated", "Controller (STM32) updated"}));
            ++updated;
        }
    EXPECT_EQ(updated, 3);
}

// A lab program keeps its files (its signed catalog, its Dante module's) in
// a folder of its own in the user's private temporary folder. Killed, it
// leaves that folder behind; the next lab program clears it, and its own
// goes with it.
TEST(CliLab, TheNextLabClearsWhatAKilledOneLeft) {
    KORVAN_REQUIRE_NETNS();
    namespace fs = std::filesystem;
    TempDir tmp("korvan-lab-tmp");
    const fs::path root = tmp / ("KorvanUpdater-" + std::to_string(::getuid()));
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path().string()}};
    TempDir steps("korvan-dante-steps");
    steps.write("hold-download", "");
    CliRun killed(
        {"--lab-dante-steps", steps.path().string(), "update", "--yes", "--components", "dante"}, 0,
        env);
    const fs::path left = root / ("lab-" + std::to_string(killed.pid()));
    ASSERT_TRUE(killed.until([&] { return read_text(steps / "step") == "download\n"; }))
        << killed.out() << killed.err();
    EXPECT_TRUE(fs::exists(left / "lab_catalog.json"));
    EXPECT_TRUE(fs::exists(left / "lab_catalog.json.sig"));
    const auto module_folders = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(left, ec))
            if (entry.path().filename().string().rfind("dante-", 0) == 0)
                names.push_back(entry.path().filename().string());
        return names;
    };
    EXPECT_EQ(module_folders().size(), 1u);
    killed.kill();
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(left)) << "nothing was left to clear";

    CliRun next({"devices"}, 0, env);
    EXPECT_EQ(next.wait(), 0) << next.out() << next.err();
    EXPECT_FALSE(fs::exists(left)) << "the killed lab's folder stayed";
    EXPECT_FALSE(fs::exists(root / ("lab-" + std::to_string(next.pid()))));
    // Nothing of the lab lands in the temporary folder itself.
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(entry.path(), root);
}

TEST(CliLab, InterruptCancelsAtTheNextSafePoint) {
    KORVAN_REQUIRE_NETNS();
    {
        SCOPED_TRACE("cancellable: the Dante module is held in its download");
        TempDir steps("korvan-dante-steps");
        const auto hold = steps.write("hold-download", "");
        CliRun run({"--lab-sequential", "--lab-dante-steps", steps.path().string(), "--json",
                    "update", "--yes"});
        // The module is where the flasher may stop, and the run shows the flasher's progress.
        ASSERT_TRUE(run.until([&] { return read_text(steps / "step") == "download\n"; }))
            << run.out();
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "progress" && e["component"] == "dante";
        })) << run.out();
        run.interrupt();
        // FPGA and controller are still to come: the notice says they are skipped.
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "message" &&
                   e.value("text", "") ==
                       "Cancelling: the flasher stops at its next safe point; the remaining "
                       "components are skipped.";
        })) << run.out();
        std::filesystem::remove(hold);
        EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), "cancelled");
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"Dante module cancelled", "FPGA skipped",
                                            "Controller (STM32) skipped"}));
    }
    {
        SCOPED_TRACE("the last component: nothing remains to be skipped");
        TempDir steps("korvan-dante-steps");
        const auto hold = steps.write("hold-download", "");
        CliRun run({"--lab-dante-steps", steps.path().string(), "--json", "update", "--yes",
                    "--components", "dante"});
        ASSERT_TRUE(run.until([&] { return read_text(steps / "step") == "download\n"; }))
            << run.out();
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "progress" && e["component"] == "dante";
        })) << run.out();
        run.interrupt();
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "message" &&
                   e.value("text", "") == "Cancelling: the flasher stops at its next safe point.";
        })) << run.out();
        std::filesystem::remove(hold);
        EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
        EXPECT_EQ(run.out().find("remaining"), std::string::npos) << run.out();
        for (const json& e : run.events())
            EXPECT_FALSE(e.value("event", "") == "progress" && e["phase"] == "programming") << e;
    }
    {
        SCOPED_TRACE("not cancellable: the FPGA is being written");
        CliRun run({"--lab-sequential", "--time-model", "--json", "update", "--yes", "--components",
                    "fpga,stm32"});
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "progress" && e["phase"] == "programming" &&
                   e["cancellable"] == false;
        })) << run.out();
        run.interrupt();
        // Said at once; the cancel is kept until the FPGA's step ends.
        auto waits = [](const json& e) {
            return e.value("event", "") == "message" &&
                   e.value("text", "").find("Cancel requested: the FPGA step will finish first") !=
                       std::string::npos;
        };
        ASSERT_TRUE(run.await(waits)) << run.out();
        EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), "cancelled");
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"FPGA updated", "Controller (STM32) skipped"}));
        for (const json& e : run.events())
            EXPECT_FALSE(e.value("event", "") == "progress" && e.value("component", "") == "stm32")
                << e;
    }
}

// The lab model lets its three components run at the same time.
TEST(CliLab, AParallelRunStopsAtEachComponentsNextSafePoint) {
    KORVAN_REQUIRE_NETNS();
    auto programming = [](const std::string& component) {
        return [component](const json& e) {
            return e.value("event", "") == "progress" && e["component"] == component &&
                   e["phase"] == "programming" && e["cancellable"] == false;
        };
    };
    {
        SCOPED_TRACE("a cancel: the Dante module held in its download, the others writing");
        TempDir steps("korvan-dante-steps");
        TempDir lab("korvan-lab-state");
        const auto hold = steps.write("hold-download", "");
        CliRun run({"--time-model", "--lab-state", lab.path().string(), "--lab-dante-steps",
                    steps.path().string(), "--json", "update", "--yes"});
        ASSERT_TRUE(run.until([&] { return read_text(steps / "step") == "download\n"; }))
            << run.out();
        ASSERT_TRUE(run.await(programming("fpga"))) << run.out();
        ASSERT_TRUE(run.await(programming("stm32"))) << run.out();
        run.interrupt();
        // The writes cannot stop: the cancel waits for them, the download stops.
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "message" &&
                   e.value("text", "")
                           .find(
                               "Cancel requested: the FPGA, Controller (STM32) step "
                               "will finish first") != std::string::npos;
        })) << run.out();
        std::filesystem::remove(hold);
        const int code = run.wait();
        // The outcome is what the module holds afterwards, read back: a
        // download cancelled while the module holds leaves its old firmware.
        const auto dante = korvan::lab::file_version(lab / "dante" / "flashed.bin");
        EXPECT_NE(dante, std::optional<std::string>("4.3.0"));
        EXPECT_EQ(code, 4) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), "cancelled");
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"Dante module cancelled", "FPGA updated",
                                            "Controller (STM32) updated"}));
        EXPECT_NE(
            run.log().find("updating Dante module, FPGA, Controller (STM32) at the same time"),
            std::string::npos);
    }
    {
        SCOPED_TRACE("a failure: the cable pulled while the FPGA is written");
        TempDir steps("korvan-dante-steps");
        const auto hold = steps.write("hold-download", "");
        CliRun run({"--time-model", "--lab-fault", "unplug-during-fpga", "--lab-dante-steps",
                    steps.path().string(), "--json", "update", "--yes"});
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "component" && e["component"] == "fpga" &&
                   e.value("outcome", "") == "failed";
        })) << run.out();
        std::filesystem::remove(hold);
        EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), "failed");
        // The first failure is the run's error; each is in the log.
        const json error = last_of(run.events(), "error");
        EXPECT_EQ(error.value("code", ""), "update-failed") << error;
        EXPECT_FALSE(error.value("text", "").empty()) << error;
        EXPECT_NE(run.log().find("disconnected while the FPGA was being programmed"),
                  std::string::npos);
        // The controller shares the pulled cable; the module stops in its download.
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"Dante module cancelled", "FPGA failed",
                                            "Controller (STM32) failed"}));
    }
}

TEST(CliLab, AKilledRunLeavesItsLogUpToTheKill) {
    KORVAN_REQUIRE_NETNS();
    CliRun run({"--time-model", "--json", "update", "--yes", "--components", "fpga"});
    ASSERT_TRUE(run.await([](const json& e) {
        return e.value("event", "") == "progress" && e["phase"] == "programming";
    })) << run.out();
    run.kill();
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    const std::string log = run.log();
    EXPECT_NE(log.find("updating FPGA from"), std::string::npos) << log;
    EXPECT_NE(log.find("FPGA: Programming"), std::string::npos) << log;
}

// What `versions --json` says the device has: component -> installed version.
std::map<std::string, std::string> installed(const std::string& state) {
    CliRun run({"--lab-state", state, "--json", "versions"});
    EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
    std::map<std::string, std::string> versions;
    const json report = last_of(run.events(), "versions");
    for (const json& row : report.at("components"))
        versions[row.at("component").get<std::string>()] = row.at("current").get<std::string>();
    return versions;
}

// Neither a closed output nor a hang-up or SIGTERM while the FPGA is written
// cuts the write short: the process lives to the end of the update and the
// flash holds the whole new image.
TEST(CliLab, NoSignalOrClosedOutputAbandonsTheFpgaWrite) {
    KORVAN_REQUIRE_NETNS();
    const auto image = fpga_image("1.1.0");
    {
        SCOPED_TRACE("standard output closed after two lines (| head -n 2)");
        TempDir state("korvan-lab-state");
        CliRun run({"--lab-state", state.path().string(), "--time-model", "--json", "update",
                    "--yes", "--components", "fpga"},
                   2);
        EXPECT_EQ(run.wait(), 0) << run.err();
        EXPECT_EQ(run.program_exit_code(), 0) << run.err();
        EXPECT_EQ(json_lines(run.out()).size(), 2u);
        EXPECT_EQ(head(read_bytes(state / "device-1" / "spi.bin"), image.size()), image);
        const std::string log = run.log();
        EXPECT_NE(log.find("standard output cannot be written"), std::string::npos) << log;
        EXPECT_NE(log.find("exit code 0"), std::string::npos) << log;
    }
    for (const int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir state("korvan-lab-state");
        CliRun run({"--lab-state", state.path().string(), "--time-model", "--json", "update",
                    "--yes", "--components", "fpga"});
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "progress" && e["phase"] == "programming" &&
                   e["cancellable"] == false;
        })) << run.out();
        run.interrupt(signal);
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "message" &&
                   e.value("text", "").find("will finish first") != std::string::npos;
        })) << run.out();
        run.interrupt(signal);  // a second one changes nothing
        EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
        EXPECT_EQ(last_of(run.events(), "device-result").at("result"), "updated");
        EXPECT_EQ(head(read_bytes(state / "device-1" / "spi.bin"), image.size()), image);
    }
}

TEST(CliLab, TheDeviceReportsTheUpdateItReceived) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    EXPECT_EQ(installed(state.path().string()),
              (std::map<std::string, std::string>{
                  {"dante", "4.2.0"}, {"fpga", "1.0.0"}, {"stm32", "1.0.0"}}));
    CliRun run({"--lab-state", state.path().string(), "update", "--yes"});
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    CliRun devices({"--lab-state", state.path().string(), "devices"});
    EXPECT_EQ(devices.wait(), 0);  // a run that writes nothing keeps what the update wrote
    EXPECT_EQ(installed(state.path().string()),
              (std::map<std::string, std::string>{
                  {"dante", "4.3.0"}, {"fpga", "1.1.0"}, {"stm32", "1.1.0"}}));
    // The images themselves are in the device's flash.
    const auto fpga = fpga_image("1.1.0");
    const auto stm32 = read_bytes(korvan::lab::lab_files_dir() / "stm32-1.1.0.bin");
    EXPECT_EQ(head(read_bytes(state / "device-1" / "spi.bin"), fpga.size()), fpga);
    EXPECT_EQ(head(read_bytes(state / "device-1" / "stm32.bin"), stm32.size()), stm32);
}

// A misspelled method or connection id is a catalog error: named on standard
// error (and as a JSON error event) with the document, model, package and
// component, `update` ends with exit code 1 and the device holds what it held.
TEST(CliLab, AMisspelledMethodOrConnectionIsACatalogErrorAndNothingIsProgrammed) {
    KORVAN_REQUIRE_NETNS();
    const struct {
        const char* from;
        const char* to;
        const char* reason;
    } cases[] = {
        {R"("method": "fpgaflasher")", R"("method": "fpgaFlasher")",
         "no device family programs method \"fpgaFlasher\""},
        {R"("connection": "uart-fpgaflash")", R"("connection": "uart-fpgaflsh")",
         "no device family checks connection \"uart-fpgaflsh\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        TempDir dir("korvan-catalogs");
        std::string text = korvan::lab::lab_catalog_text({});
        for (auto at = text.find(c.from); at != std::string::npos; at = text.find(c.from, at))
            text.replace(at, std::string(c.from).size(), c.to);
        const auto catalog = dir.write("catalog.json", text);
        TempDir state("korvan-lab-state");
        const std::string line = "Catalog error: file://" + catalog.string() +
                                 ": model \"Korvan Lab KL-1\", package 1.1.0, component \"fpga\" "
                                 "cannot be updated: " +
                                 c.reason;

        CliRun run({"--catalog", catalog.string(), "--lab-state", state.path().string(), "update",
                    "--yes"});
        EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
        EXPECT_NE(run.err().find(line), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("programmed"), std::string::npos) << run.out();

        CliRun json_run({"--json", "--catalog", catalog.string(), "--lab-state",
                         state.path().string(), "update", "--yes"});
        EXPECT_EQ(json_run.wait(), 1) << json_run.out() << json_run.err();
        const auto events = json_run.events();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const json& event) {
            return event.value("event", "") == "error" &&
                   event.value("code", "") == "catalog-failed" &&
                   event.value("text", json("")).dump().find("cannot be updated") !=
                       std::string::npos;
        })) << json_run.out();
        for (const json& event : events)
            EXPECT_NE(event.value("event", ""), "progress") << event.dump();
        // Nothing reached the device: it still reports its factory versions.
        EXPECT_EQ(installed(state.path().string()),
                  (std::map<std::string, std::string>{
                      {"dante", "4.2.0"}, {"fpga", "1.0.0"}, {"stm32", "1.0.0"}}));
    }
}

std::vector<std::string> event_kinds(const std::vector<json>& events) {
    std::vector<std::string> kinds;
    for (const json& e : events)
        kinds.push_back(e.value("event", ""));
    return kinds;
}

// An update of some components says which, and that the package is not
// complete; a device that already has the chosen version is left alone (no
// flasher opened, nothing written) and that is success; --reinstall writes
// it again, and --yes alone never does.
TEST(CliLab, AnUpToDateDeviceIsLeftAlone) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    const std::string at = state.path().string();
    {
        SCOPED_TRACE("the controller only");
        CliRun run({"--lab-state", at, "update", "--yes", "--components", "stm32"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        // As the device reports itself afterwards: mixed.
        EXPECT_NE(run.out().find("Controller (STM32) updated to 1.1.0. The package is not "
                                 "complete: Controller (STM32) 1.1.0; Dante module 4.2.0 and "
                                 "FPGA 1.0.0 are older than the package."),
                  std::string::npos)
            << run.out();
        EXPECT_EQ(run.out().find("update successful"), std::string::npos) << run.out();
    }
    {
        SCOPED_TRACE("the controller again");
        CliRun run({"--lab-state", at, "update", "--yes", "--components", "stm32"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        EXPECT_NE(run.out().find("nothing to do, the chosen components already have 1.1.0. The "
                                 "package is not complete: Dante module, FPGA not at 1.1.0."),
                  std::string::npos)
            << run.out();
        EXPECT_EQ(run.log().find("updating "), std::string::npos) << run.log();
    }
    {
        SCOPED_TRACE("the rest of the package");
        CliRun run({"--lab-state", at, "update", "--yes"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        EXPECT_NE(run.out().find("update successful, 1.1.0 installed"), std::string::npos)
            << run.out();
    }
    const auto spi = read_bytes(state / "device-1" / "spi.bin");
    const auto stm32 = read_bytes(state / "device-1" / "stm32.bin");
    for (const std::vector<std::string>& text : {std::vector<std::string>{"update", "--yes"},
                                                 {"update", "--yes", "--allow-downgrade"},
                                                 {"update", "--yes", "--components", "fpga"}}) {
        SCOPED_TRACE(command_line(text));
        TempDir steps("korvan-dante-steps");
        std::vector<std::string> args = {"--lab-state", at, "--lab-dante-steps",
                                         steps.path().string()};
        args.insert(args.end(), text.begin(), text.end());
        CliRun run(args);
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        EXPECT_NE(
            run.out().find("nothing to do, 1.1.0 is already installed. Use --reinstall to program "
                           "it again."),
            std::string::npos)
            << run.out();
        EXPECT_EQ(run.err().find("nothing to do"), std::string::npos) << run.err();
        // No flasher was opened: the Dante module never began a step, the
        // log names no component being updated, the flash is as it was.
        EXPECT_TRUE(std::filesystem::is_empty(steps.path()));
        const std::string log = run.log();
        EXPECT_EQ(log.find("updating "), std::string::npos) << log;
        EXPECT_NE(log.find("nothing to do"), std::string::npos) << log;
        EXPECT_EQ(read_bytes(state / "device-1" / "spi.bin"), spi);
        EXPECT_EQ(read_bytes(state / "device-1" / "stm32.bin"), stm32);
    }
    {
        SCOPED_TRACE("JSON");
        CliRun run({"--lab-state", at, "--json", "update", "--yes"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), "up-to-date");
        EXPECT_EQ(result.at("version"), "1.1.0");
        EXPECT_TRUE(result.at("components").empty());
        for (const std::string& kind : event_kinds(run.events()))
            EXPECT_TRUE(kind != "download" && kind != "component" && kind != "progress") << kind;
    }
    {
        SCOPED_TRACE("a reinstall is still confirmed");
        CliRun run({"--lab-state", at, "update", "--reinstall"});
        EXPECT_EQ(run.wait(), 2) << run.out() << run.err();
        EXPECT_NE((run.out() + run.err()).find("Latest firmware already installed. Use --yes"),
                  std::string::npos)
            << run.out() << run.err();
    }
    {
        SCOPED_TRACE("a reinstall");
        CliRun run({"--lab-state", at, "--json", "update", "--reinstall", "--yes", "--components",
                    "stm32"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        const json result = last_of(run.events(), "device-result");
        EXPECT_EQ(result.at("result"), "updated");
        EXPECT_EQ(outcomes(result), (std::vector<std::string>{"Controller (STM32) updated"}));
        EXPECT_TRUE(result.at("left_out").empty());  // the rest has 1.1.0: the package is whole
        EXPECT_NE(run.log().find("updating Controller (STM32) from"), std::string::npos)
            << run.log();
    }
}

// --device picks one of several devices by its location or serial.
TEST(CliLab, DevicePicksOneOfSeveral) {
    KORVAN_REQUIRE_NETNS();
    {
        CliRun run({"--lab-devices", "3", "--json", "versions", "--device", "ft5korv2"});
        ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
        std::vector<std::string> names;
        for (const json& e : run.events())
            if (e.value("event", "") == "versions")
                names.push_back(e.at("device").at("name").get<std::string>());
        EXPECT_EQ(names, (std::vector<std::string>{"Korvan Lab KL-1 at loc:00002201"}));
    }
    TempDir state("korvan-lab-state");
    installed(state.path().string());  // the factory state, kept in the folder
    const auto before = read_bytes(state / "device-1" / "stm32.bin");
    CliRun run({"--lab-devices", "2", "--lab-state", state.path().string(), "update", "--yes",
                "--device", "loc:00002202", "--components", "stm32"});
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("Korvan Lab KL-1 at loc:00002201: Controller (STM32) updated"),
              std::string::npos)
        << run.out();
    const auto image = read_bytes(korvan::lab::lab_files_dir() / "stm32-1.1.0.bin");
    EXPECT_EQ(head(read_bytes(state / "device-2" / "stm32.bin"), image.size()), image);
    EXPECT_EQ(read_bytes(state / "device-1" / "stm32.bin"), before);
}

TEST(CliLab, ModelOverrideRecoversAnInterruptedControllerUpdate) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    installed(state.path().string());  // the factory state, kept in the folder
    // The controller update was cut off halfway: the first half of the new
    // image is written, the rest erased.
    auto image = read_bytes(korvan::lab::lab_files_dir() / "stm32-1.1.0.bin");
    auto flash = read_bytes(state / "device-1" / "stm32.bin");
    std::fill(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(image.size()), 0xFF);
    std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(image.size() / 2),
              flash.begin());
    std::ofstream(state / "device-1" / "stm32.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
    {
        CliRun devices({"--lab-state", state.path().string(), "devices"});
        EXPECT_EQ(devices.wait(), 0);
        EXPECT_NE(devices.out().find("(unidentified device)"), std::string::npos) << devices.out();
    }
    {
        CliRun update({"--lab-state", state.path().string(), "update", "--yes"});
        EXPECT_EQ(update.wait(), 2);
        EXPECT_NE(update.err().find("--model"), std::string::npos) << update.err();
    }
    CliRun recover({"--lab-state", state.path().string(), "update", "--yes", "--model",
                    "Korvan Lab KL-1", "--components", "stm32"});
    ASSERT_EQ(recover.wait(), 0) << recover.out() << recover.err();
    EXPECT_EQ(installed(state.path().string()).at("stm32"), "1.1.0");
}

// German on a machine that has no German locale, as a fresh Debian 12 is
// (LOCPATH holds only C.UTF-8): the messages, table words, questions and the
// catalog's texts are German, the JSON lines and the log stay English.
TEST(CliLab, GermanWithoutAGermanLocale) {
    KORVAN_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/lib/locale/C.utf8"))
        GTEST_SKIP() << "no /usr/lib/locale/C.utf8 to make a fresh machine's locales of";
    TempDir locales("korvan-fresh-locales");
    std::filesystem::create_directory_symlink("/usr/lib/locale/C.utf8", locales.path() / "C.utf8");
    const std::map<std::string, std::string> german = {{"LOCPATH", locales.path().string()},
                                                       {"LANG", "de_DE.UTF-8"},
                                                       {"LC_ALL", ""},
                                                       {"LC_MESSAGES", ""},
                                                       {"LANGUAGE", ""}};
    const struct {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> said;  // on standard output or error
    } cases[] = {
        {{"versions"},
         0,
         {"Der Ger\u00e4tekatalog wird geladen...\nGer\u00e4te werden gesucht...\n",
          "   installiert: 1.0.0\n", "   neueste:     1.1.0\n",
          "   Aktualisierung auf 1.1.0: Die neueste Firmware wird installiert\n",
          "     Steuerung (STM32): 1.0.0 -> 1.1.0\n", "     Dante-Modul: 4.2.0 -> 4.3.0\n"}},
        {{"devices"}, 0, {"   fpga: Firmware 1.0.0, Hardware 1\n", "   Verbindung Netzwerk ("}},
        {{"updte"}, 2, {"unbekannter Befehl \u201eupdte\u201c; war \u201eupdate\u201c gemeint?"}},
        {{"update"}, 2, {"Mit --yes wird ohne R\u00fcckfrage aktualisiert."}},
        {{"history"}, 0, {"Das Aktualisierungsjournal enth\u00e4lt keine Versuche."}},
        {{"--help"}, 0, {"die Version des Programms ausgeben", "R\u00fcckgabewerte:"}},
        // JSON keeps the program's words in English.
        {{"versions", "--json"},
         0,
         {"\"verdict_text\":\"Latest firmware will be installed\"",
          "\"name\":\"Controller (STM32)\""}},
        {{"update", "--json"}, 2, {"\"text\":\"Use --yes to update without a question.\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        CliRun run(c.args, 0, german);
        EXPECT_EQ(run.wait(), c.code);
        for (const std::string& said : c.said)
            EXPECT_NE((run.out() + run.err()).find(said), std::string::npos)
                << said << " in\n"
                << run.out() << run.err();
        EXPECT_EQ(run.out().find("Loading the device catalog"), std::string::npos) << run.out();
        EXPECT_EQ(run.err().find("Use --yes"), std::string::npos) << run.err();
    }
    // An update's progress and ending, then the journal's table, in German.
    TempDir state("korvan-german-state");
    std::map<std::string, std::string> kept = german;
    kept["XDG_STATE_HOME"] = state.path().string();
    CliRun update({"update", "--yes", "--components", "stm32"}, 0, kept);
    EXPECT_EQ(update.wait(), 0) << update.out() << update.err();
    for (const char* said :
         {"Steuerung (STM32) von Korvan Lab KL-1 at loc:00002101 wird aktualisiert\n",
          "Steuerung (STM32): Programmieren ", "Steuerung (STM32): aktualisiert\n",
          // As the device reports itself afterwards: mixed, said in German too.
          "Steuerung (STM32) auf 1.1.0 aktualisiert. Das Paket ist nicht vollst\u00e4ndig: "
          "Steuerung (STM32) 1.1.0; Dante-Modul 4.2.0 und FPGA 1.0.0 sind \u00e4lter als das "
          "Paket. Sie k\u00f6nnen das Ger\u00e4t jetzt sicher trennen und ausschalten."})
        EXPECT_NE(update.out().find(said), std::string::npos) << said << " in\n" << update.out();
    CliRun history({"history"}, 0, kept);
    EXPECT_EQ(history.wait(), 0) << history.err();
    EXPECT_EQ(history.out().rfind("BEGONNEN (UTC) ", 0), 0u) << history.out();
    for (const char* said : {"KOMPONENTE", "ERGEBNIS", " aktualisiert "})
        EXPECT_NE(history.out().find(said), std::string::npos) << said << " in\n" << history.out();
}

// What a user's machine can put in the way ends in a text on standard error
// that says what happened and what to do, with exit code 1: never a --model
// hint, never "can't find", and the udev advice only once.
TEST(CliLab, EndingsSayWhatHappenedAndWhatToDo) {
    KORVAN_REQUIRE_NETNS();
    const std::string busy_a =
        "Another program is using the device (interface A): close it and try again.";
    const std::string busy_b =
        "Another program is using the device (interface B): close it and try again.";
    const std::string udev = "This user may not open the device (permission denied)";
    const std::string unplugged =
        "The device was disconnected while the FPGA was being programmed. Its flash is "
        "incomplete: connect the device and run the update again.";
    struct Case {
        std::vector<std::string> args;
        std::string said;    // on standard error, exactly once
        std::string listed;  // `devices`: the connection line (on standard output) that says it
    } cases[] = {
        {{"--lab-fault", "busy-a", "update", "--yes"}, busy_a, ""},
        {{"--lab-fault", "busy-b", "update", "--yes"}, busy_b, ""},
        {{"--lab-fault", "no-access", "update", "--yes"}, udev, ""},
        {{"--lab-fault", "unplug-during-fpga", "update", "--yes", "--components", "fpga"},
         unplugged,
         ""},
        {{"--lab-fault", "busy-a", "devices"}, busy_a, "(uart-cli): not accessible (" + busy_a},
        {{"--lab-fault", "busy-b", "devices"},
         busy_b,
         "(uart-fpgaflash): not accessible (" + busy_b},
        {{"--lab-fault", "no-access", "devices"}, udev, "(uart-cli): not accessible (This user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        CliRun run(c.args);
        EXPECT_EQ(run.wait(), 1);
        const std::string out = run.out();
        const std::string err = run.err();
        const auto at = err.find(c.said);
        ASSERT_NE(at, std::string::npos) << out << err;
        EXPECT_EQ(err.find(c.said, at + 1), std::string::npos) << "said twice:\n" << err;
        if (c.listed.empty())
            EXPECT_EQ(out.find(c.said), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.listed), std::string::npos) << out;
        for (const std::string& wrong : {std::string("--model"), std::string("an't find"),
                                         std::string("(unidentified device)")}) {
            EXPECT_EQ(out.find(wrong), std::string::npos) << wrong << " in:\n" << out;
            EXPECT_EQ(err.find(wrong), std::string::npos) << wrong << " in:\n" << err;
        }
    }
}

// The result of each device of a run, by device id.
std::map<std::string, json> device_results(const std::vector<json>& events) {
    std::map<std::string, json> results;
    for (const json& e : events)
        if (e.value("event", "") == "device-result")
            results[e.at("device").at("id").get<std::string>()] = e;
    return results;
}

const std::vector<std::string> kFourDevices = {"loc:00002101", "loc:00002201", "loc:00002301",
                                               "loc:00002401"};

// An interface that another program holds keeps out only the components
// that use it: the others are updated, and an update that asked for one of
// those says which was left out and why, with exit code 1.
TEST(CliLab, AHeldInterfaceLeavesOutOnlyTheComponentsThatUseIt) {
    KORVAN_REQUIRE_NETNS();
    const std::string held =
        "FPGA left out: Another program is using the device (interface B): close it and try "
        "again.";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::map<std::string, std::string> after;  // what versions then finds
        std::string said;                          // on standard error; empty: nothing held
    } cases[] = {
        {{"update", "--yes", "--components", "dante,stm32"},
         0,
         {{"dante", "4.3.0"}, {"fpga", "1.0.0"}, {"stm32", "1.1.0"}},
         ""},
        {{"update", "--yes"}, 1, {{"dante", "4.3.0"}, {"fpga", "1.0.0"}, {"stm32", "1.1.0"}}, held},
        {{"update", "--yes", "--components", "fpga"},
         1,
         {{"dante", "4.2.0"}, {"fpga", "1.0.0"}, {"stm32", "1.0.0"}},
         held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(command_line(c.args));
        TempDir lab("korvan-lab-state");
        std::vector<std::string> args = {"--lab-state", lab.path().string(), "--lab-fault",
                                         "busy-b"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun run(args);
        EXPECT_EQ(run.wait(), c.code) << run.out() << run.err();
        if (c.said.empty())
            EXPECT_EQ(run.err().find("Another program"), std::string::npos) << run.err();
        else
            EXPECT_NE(run.err().find(c.said), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("Another program"), std::string::npos) << run.out();
        EXPECT_EQ(installed(lab.path().string()), c.after);
    }
    {
        SCOPED_TRACE("the rest already installed");
        TempDir lab("korvan-lab-state");
        const std::vector<std::string> busy = {
            "--lab-state", lab.path().string(), "--lab-fault", "busy-b", "update", "--yes"};
        std::vector<std::string> part = busy;
        part.insert(part.end(), {"--components", "dante,stm32"});
        CliRun first(part);
        ASSERT_EQ(first.wait(), 0) << first.out() << first.err();
        CliRun again(busy);
        EXPECT_EQ(again.wait(), 1) << again.out() << again.err();
        EXPECT_NE(again.err().find(held), std::string::npos) << again.err();
        EXPECT_EQ(again.out().find("nothing to do"), std::string::npos) << again.out();
        EXPECT_EQ(installed(lab.path().string()).at("fpga"), "1.0.0");
    }
    // Each device of a rack alike (each with its own module, as the rack
    // file pairs them), and in JSON the device's result names what was left
    // out.
    TempDir lab("korvan-lab-state");
    CliRun rack({"--lab-state", lab.path().string(), "--lab-devices", "2", "--lab-fault", "busy-b",
                 "--lab-fault-device", "2", "--rack", lab_rack_file(lab, 2).string(), "--json",
                 "update", "--all", "--yes", "--components", "dante,stm32"});
    EXPECT_EQ(rack.wait(), 0) << rack.out() << rack.err();
    const auto results = device_results(rack.events());
    ASSERT_EQ(results.size(), 2u) << rack.out();
    for (const auto& [id, result] : results) {
        SCOPED_TRACE(id);
        EXPECT_EQ(result.at("result"), "updated");
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"Dante module updated", "Controller (STM32) updated"}));
        EXPECT_EQ(result.at("left_out"), json::parse(R"([{"component":"fpga","name":"FPGA"}])"));
    }
}

// `count` lab devices, each paired with its Dante module by a rack file,
// updated with `update --all` and `jobs` (the options that say how many at
// once): every device ends updated byte for byte, its module included, some
// devices overlap and never more than `at_once` are at work together. The
// journal then keeps the pairings: the next run, without the rack file,
// finds each device with its own module.
void expect_rack_updated(int count, const std::vector<std::string>& jobs, int at_once) {
    TempDir state("korvan-lab-state");
    TempDir journal("korvan-journal");
    const std::map<std::string, std::string> shared = {{"XDG_STATE_HOME", journal.path().string()}};
    std::vector<std::string> args{"--lab-devices", std::to_string(count),
                                  "--lab-state",   state.path().string(),
                                  "--rack",        lab_rack_file(state, count).string(),
                                  "--json",        "update",
                                  "--all",         "--yes"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    CliRun run(args, 0, shared);
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    const auto events = run.events();
    const auto results = device_results(events);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(count)) << run.out();
    for (const auto& [id, result] : results) {
        EXPECT_EQ(result.at("result"), "updated") << id;
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"Dante module updated", "FPGA updated",
                                            "Controller (STM32) updated"}))
            << id;
    }
    // Some device was still at work when another one had begun.
    std::set<std::string> started;
    bool overlapped = false;
    std::size_t most = 0;
    for (const json& e : events) {
        if (e.value("event", "") == "component" && e["step"] == "start")
            started.insert(e["device"]["id"].get<std::string>());
        most = std::max(most, started.size());
        if (e.value("event", "") == "device-result" && started.size() > 1)
            overlapped = true;
        if (e.value("event", "") == "device-result")
            started.erase(e["device"]["id"].get<std::string>());
    }
    EXPECT_TRUE(overlapped) << run.out();
    EXPECT_LE(most, static_cast<std::size_t>(at_once));
    EXPECT_EQ(last_of(events, "result").at("status"), "ok");

    const auto fpga = fpga_image("1.1.0");
    const auto stm32 = read_bytes(korvan::lab::lab_files_dir() / "stm32-1.1.0.bin");
    for (int k = 1; k <= count; ++k) {
        SCOPED_TRACE("device " + std::to_string(k));
        const auto dir = state / ("device-" + std::to_string(k));
        EXPECT_EQ(head(read_bytes(dir / "spi.bin"), fpga.size()), fpga);
        EXPECT_EQ(head(read_bytes(dir / "stm32.bin"), stm32.size()), stm32);
    }
    // Each device's module received the image and says so in its
    // identification; each device is found with its own module, as the
    // journal remembers them.
    CliRun devices({"--lab-devices", std::to_string(count), "--lab-state", state.path().string(),
                    "--json", "devices"},
                   0, shared);
    ASSERT_EQ(devices.wait(), 0) << devices.out() << devices.err();
    int dante_updated = 0;
    std::vector<std::string> modules;
    for (const json& e : devices.events()) {
        if (e.value("event", "") != "device")
            continue;
        if (e["components"]["dante"]["fw"] == "4.3.0")
            ++dante_updated;
        for (const json& c : e.at("connections"))
            if (c.at("id") == "net-discovery")
                modules.push_back(e.at("device").at("id").get<std::string>() + " " +
                                  c.at("params").at("hostname").get<std::string>());
    }
    EXPECT_EQ(dante_updated, count) << devices.out();
    std::vector<std::string> expected;
    for (const json& e : devices.events())
        if (e.value("event", "") == "device")
            expected.push_back(e.at("device").at("id").get<std::string>() + " korvan-dante-" +
                               std::to_string(expected.size() + 1) + ".local.");
    EXPECT_EQ(modules, expected) << devices.out();
}

// The devices of a rack are checked side by side, but what a check ends in
// is said in the devices' order and for its own device: an unidentified
// device among three is refused alone, naming the flag, and the others are
// updated.
TEST(CliLab, ARackDeviceThatNeedsAnAnswerIsRefusedAlone) {
    KORVAN_REQUIRE_NETNS();
    CliRun run({"--lab-devices", "3", "--lab-fault", "id-garbage", "--lab-fault-device", "2",
                "--json", "update", "--all", "--yes", "--components", "stm32"});
    EXPECT_EQ(run.wait(), 2) << run.out() << run.err();
    const auto events = run.events();
    std::vector<json> errors;
    for (const json& e : events)
        if (e.value("event", "") == "error")
            errors.push_back(e);
    ASSERT_EQ(errors.size(), 1u) << run.out();
    EXPECT_EQ(errors[0].at("code"), "needs-answer");
    EXPECT_EQ(errors[0].at("device").at("location"), "loc:00002201");
    EXPECT_NE(errors[0].at("text").get<std::string>().find("--model"), std::string::npos);
    const json result = last_of(events, "result");
    ASSERT_EQ(result.at("devices").size(), 3u) << result;
    const std::vector<std::string> locations = {"loc:00002101", "loc:00002201", "loc:00002301"};
    const std::vector<std::string> statuses = {"ok", "usage", "ok"};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(locations[k]);
        EXPECT_EQ(result["devices"][k].at("device").at("location"), locations[k]);
        EXPECT_EQ(result["devices"][k].at("status"), statuses[k]);
    }
}

// Four devices written at once, each whole: its FPGA and controller images
// in its own flash and the Dante image in its own module, fetched from the
// program's one TFTP server. The devices' events interleave: they ran side
// by side, not one after another.
TEST(CliLab, FourDevicesAreUpdatedAtOnceEachByteForByte) {
    KORVAN_REQUIRE_NETNS();
    expect_rack_updated(4, {"--jobs", "4"}, 4);
}

// Sixteen devices without --jobs: as many at once as one USB bus carries
// (update/usb_bus_share.h), the others each waiting for a free place, and
// every one of them updated, its Dante module fetching from the one TFTP
// server beside the others'.
TEST(CliLab, SixteenDevicesAreUpdatedAFewAtATimeByDefault) {
    KORVAN_REQUIRE_NETNS();
    expect_rack_updated(16, {}, korvan::update::kDefaultJobs);
}

// A rack of four identical devices without a rack file: nothing ties a
// Dante module to its USB device, so the four USB devices are updated
// without their modules and each module as a device of its own, which the
// summary names by its host. All twelve components end updated, each image
// where it belongs.
TEST(CliLab, EveryDanteModuleOfARackIsUpdatedWithoutARackFile) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    CliRun run({"--lab-devices", "4", "--lab-state", state.path().string(), "--json", "update",
                "--all", "--yes"});
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    const auto events = run.events();
    const auto results = device_results(events);
    ASSERT_EQ(results.size(), 8u) << run.out();
    int updated = 0;
    for (const auto& [id, result] : results) {
        SCOPED_TRACE(id);
        EXPECT_EQ(result.at("result"), "updated");
        const std::vector<std::string> expected =
            id.rfind("loc:", 0) == 0
                ? std::vector<std::string>{"FPGA updated", "Controller (STM32) updated"}
                : std::vector<std::string>{"Dante module updated"};
        EXPECT_EQ(outcomes(result), expected);
        updated += static_cast<int>(expected.size());
        // What the USB device leaves to its module is not "left out".
        EXPECT_EQ(result.at("left_out"), json::array());
    }
    EXPECT_EQ(updated, 12);
    std::set<std::string> named;
    const json summary = last_of(events, "result");
    for (const json& device : summary.at("devices"))
        if (device.contains("module_only"))
            named.insert(device["module_only"].get<std::string>());
    EXPECT_EQ(named, (std::set<std::string>{"korvan-dante-1.local", "korvan-dante-2.local",
                                            "korvan-dante-3.local", "korvan-dante-4.local"}))
        << summary.dump();
#ifdef KORVAN_EVENTS_VALIDATOR
    TempDir runs("korvan-json-runs");
    expect_valid(runs, {run.out()});
#endif
    const auto dante = read_bytes(korvan::lab::lab_files_dir() / "dante-4.3.0.dnt");
    for (int k = 1; k <= 4; ++k) {
        const auto module =
            k == 1 ? state / "dante" : state / ("device-" + std::to_string(k)) / "dante";
        EXPECT_EQ(read_bytes(module / "flashed.bin"), dante) << "module " << k;
    }
    // One device after the other, in text: the summary says which modules
    // went alone, and how to pair them.
    TempDir again("korvan-lab-state");
    CliRun text({"--lab-devices", "2", "--lab-state", again.path().string(), "update", "--all",
                 "--yes", "--jobs", "1"});
    ASSERT_EQ(text.wait(), 0) << text.out() << text.err();
    // Each device has the package in what it reaches itself: none is called
    // incomplete for what the other half of it holds.
    for (const char* device :
         {"loc:00002101", "loc:00002201", "korvan-dante-1.local.", "korvan-dante-2.local."})
        EXPECT_NE(
            text.out().find(std::string("at ") + device + ": update successful, 1.1.0 installed."),
            std::string::npos)
            << device << "\n"
            << text.out();
    EXPECT_EQ(text.out().find("report no version"), std::string::npos) << text.out();
    for (const char* host : {"korvan-dante-1.local", "korvan-dante-2.local"})
        EXPECT_NE(text.out().find(std::string("Network module ") + host +
                                  ": its USB device is not known"),
                  std::string::npos)
            << text.out();
}

// A rack file that cannot be used ends the run before any device is
// touched; one that names a serial or host nobody has says so and the rest
// of it is used.
TEST(CliLab, ARackFileIsCheckedBeforeAnythingIsWritten) {
    KORVAN_REQUIRE_NETNS();
    TempDir dir("korvan-rack");
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const std::vector<Case> unusable = {
        {"not JSON", "{\"devices\": [", "not a JSON document"},
        {"no list", "{\"rack\": []}", "expected an object with a \"devices\" list"},
        {"a serial twice",
         R"({"devices": [{"serial": "FT5KORV1", "module": "a"}, {"serial": "ft5korv1", "module": "b"}]})",
         "serial ft5korv1 is named twice"},
        {"a module twice",
         R"({"devices": [{"serial": "FT5KORV1", "module": "a.local"}, {"serial": "FT5KORV2", "module": "A"}]})",
         "module A is named twice"},
        {"no module", R"({"devices": [{"serial": "FT5KORV1"}]})",
         "\"module\" must be a non-empty text"},
    };
    for (const Case& c : unusable) {
        SCOPED_TRACE(c.name);
        TempDir state("korvan-lab-state");
        std::string name = std::string("rack-") + c.name;
        std::replace(name.begin(), name.end(), ' ', '-');
        const auto file = dir.write(name, c.text);
        CliRun run({"--lab-devices", "2", "--lab-state", state.path().string(), "--rack",
                    file.string(), "update", "--all", "--yes"});
        EXPECT_EQ(run.wait(), 2) << run.out() << run.err();
        EXPECT_NE(run.err().find("--rack: " + file.string()), std::string::npos) << run.err();
        EXPECT_NE(run.err().find(c.error), std::string::npos) << run.err();
        // The run ended before the catalog was loaded: no device was looked
        // at, let alone written.
        EXPECT_EQ(run.out().find("Loading the device catalog"), std::string::npos) << run.out();
        EXPECT_EQ(run.out().find("update successful"), std::string::npos) << run.out();
        EXPECT_EQ(read_text(file), c.text);  // and the file is as it was
    }
    CliRun missing({"--lab-devices", "2", "--rack", (dir / "no-such-file").string(), "devices"});
    EXPECT_EQ(missing.wait(), 2) << missing.out() << missing.err();
    EXPECT_NE(missing.err().find("--rack: " + (dir / "no-such-file").string()), std::string::npos)
        << missing.err();

    const auto strangers =
        dir.write("strangers.json",
                  R"({"devices": [{"serial": "FT5KORV9", "module": "korvan-dante-1"},
                        {"serial": "FT5KORV2", "module": "nowhere.local"},
                        {"serial": "FT5KORV1", "module": "korvan-dante-2.local"}]})");
    CliRun run({"--lab-devices", "2", "--rack", strangers.string(), "--json", "devices"});
    EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
    std::vector<std::string> warnings;
    for (const json& e : of_kind(run.events(), "message"))
        warnings.push_back(e.at("text").get<std::string>());
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "--rack: no USB device with serial FT5KORV9 is connected; its pairing is not used.",
            "--rack: no network module nowhere.local answered; its pairing is not used."}))
        << run.out();
    // What the file says of devices that are there holds: device 1 with
    // module 2, whatever their numbers.
    std::map<std::string, std::string> paired;
    for (const json& e : of_kind(run.events(), "device"))
        for (const json& c : e.at("connections"))
            if (c.at("id") == "net-discovery" && e.at("device").at("id") == "loc:00002101")
                paired[e["device"]["id"]] = c.at("params").at("hostname");
    EXPECT_EQ(paired,
              (std::map<std::string, std::string>{{"loc:00002101", "korvan-dante-2.local."}}))
        << run.out();
}

// One device among four loses its cable while its FPGA is written: it fails,
// the other three are updated all the same, and the exit code is the worst.
// Each device's components run one after another here, so that each ending
// is known.
TEST(CliLab, OneFailingDeviceAmongFourStopsNoOther) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    CliRun run({"--lab-sequential", "--lab-devices", "4", "--lab-fault", "unplug-during-fpga",
                "--lab-fault-device", "2", "--lab-state", state.path().string(), "--json", "update",
                "--all", "--yes", "--jobs", "4", "--components", "fpga,stm32"});
    EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
    const auto events = run.events();
    const auto results = device_results(events);
    ASSERT_EQ(results.size(), 4u) << run.out();
    for (const auto& id : kFourDevices) {
        SCOPED_TRACE(id);
        const json& result = results.at(id);
        if (id == "loc:00002201") {
            EXPECT_EQ(result.at("result"), "failed");
            EXPECT_EQ(outcomes(result),
                      (std::vector<std::string>{"FPGA failed", "Controller (STM32) skipped"}));
        } else {
            EXPECT_EQ(result.at("result"), "updated");
        }
    }
    const json summary = last_of(events, "result");
    EXPECT_EQ(summary.at("exit_code"), 1);
    std::map<std::string, int> codes;
    for (const json& device : summary.at("devices"))
        codes[device.at("device").at("id").get<std::string>()] = device.at("exit_code").get<int>();
    EXPECT_EQ(
        codes,
        (std::map<std::string, int>{
            {"loc:00002101", 0}, {"loc:00002201", 1}, {"loc:00002301", 0}, {"loc:00002401", 0}}));
    const auto fpga = fpga_image("1.1.0");
    for (int k : {1, 3, 4})
        EXPECT_EQ(
            head(read_bytes(state / ("device-" + std::to_string(k)) / "spi.bin"), fpga.size()),
            fpga)
            << "device " << k;
}

// SIGTERM while several devices write their FPGA: no FPGA write is cut short
// (each flash holds the whole image), nothing starts after it, and every
// device ends cancelled with the run. Each device's components run one after
// another here: the FPGA writes are what the cancel waits for.
TEST(CliLab, ACancelOfSeveralDevicesLetsEachFpgaWriteEndWhole) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    CliRun run({"--lab-sequential", "--lab-devices", "3", "--lab-state", state.path().string(),
                "--time-model", "--json", "update", "--all", "--yes", "--jobs", "3", "--components",
                "fpga,stm32"});
    std::set<std::string> writing;
    ASSERT_TRUE(run.await([&](const json& e) {
        if (e.value("event", "") == "progress" && e["phase"] == "programming" &&
            e["cancellable"] == false)
            writing.insert(e["device"]["id"].get<std::string>());
        return writing.size() == 3;
    })) << run.out();
    run.interrupt(SIGTERM);
    ASSERT_TRUE(run.await([](const json& e) {
        return e.value("event", "") == "message" &&
               e.value("text", "").find("Cancel requested: the FPGA step will finish first") !=
                   std::string::npos;
    })) << run.out();
    EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
    const auto events = run.events();
    const auto results = device_results(events);
    ASSERT_EQ(results.size(), 3u) << run.out();
    for (const auto& [id, result] : results) {
        EXPECT_EQ(result.at("result"), "cancelled") << id;
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"FPGA updated", "Controller (STM32) skipped"}))
            << id;
    }
    for (const json& e : events)
        EXPECT_FALSE(e.value("event", "") == "progress" && e.value("component", "") == "stm32")
            << e;
    EXPECT_EQ(last_of(events, "result").at("status"), "cancelled");
    const auto fpga = fpga_image("1.1.0");
    const auto stm32 = read_bytes(korvan::lab::lab_files_dir() / "stm32-1.0.0.bin");
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("device " + std::to_string(k));
        const auto dir = state / ("device-" + std::to_string(k));
        EXPECT_EQ(head(read_bytes(dir / "spi.bin"), fpga.size()), fpga);
        EXPECT_EQ(head(read_bytes(dir / "stm32.bin"), stm32.size()), stm32);
    }
}

}  // namespace
