// The recordings of this folder replayed by korvan-update-lab: each ends as
// it was recorded (exit code, journal), holds no password, and a recording
// whose written stream differs by one byte stops at that byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_run.h"
#include "host/device_lock.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/replay/d2xx_replay.h"
#include "session/session_record.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace korvan::test;
using namespace korvan::test::cli;

namespace {

std::filesystem::path recordings_dir() {
    return source_dir() / "tests" / "replay";
}

std::vector<std::filesystem::path> recordings() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(recordings_dir()))
        if (entry.path().extension() == ".ksr")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

const json& ending(const std::vector<json>& lines) {
    static const json none = json::object();
    return lines.back().value("k", "") == "end" ? lines.back() : none;
}

// Replays `file`, recording the replay itself, and returns that recording.
struct Replayed {
    int code = -1;
    std::string err;
    std::vector<json> lines;
};

Replayed replay(const std::filesystem::path& file, const std::vector<std::string>& extra = {}) {
    TempDir out("korvan-replayed");
    std::vector<std::string> args = {"--replay", file.string(), "--record",
                                     (out / "replayed.ksr").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (extra.empty()) {
        // The recorded command line, as the replay would take it by itself.
        const auto lines = session_record::read_session(file);
        for (const json& a : lines.front().at("args")) {
            const std::string arg = a.get<std::string>();
            if (arg == "--record" || arg.rfind(".ksr") == arg.size() - 4)
                continue;
            args.push_back(arg);
        }
    }
    CliRun run(args);
    Replayed result;
    result.code = run.wait();
    result.err = run.err();
    if (std::filesystem::exists(out / "replayed.ksr"))
        result.lines = session_record::read_session(out / "replayed.ksr");
    return result;
}

TEST(Replay, EveryRecordingEndsAsRecorded) {
    KORVAN_REQUIRE_NETNS();
    const auto files = recordings();
    ASSERT_FALSE(files.empty()) << "no recordings in " << recordings_dir();
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto recorded = session_record::read_session(file);
        ASSERT_TRUE(ending(recorded).contains("exit_code")) << "the recording has no ending";
        const Replayed replayed = replay(file);
        EXPECT_EQ(replayed.code, ending(recorded)["exit_code"].get<int>()) << replayed.err;
        EXPECT_NE(replayed.err.find("replay: ended as recorded"), std::string::npos)
            << replayed.err;
        ASSERT_FALSE(replayed.lines.empty()) << replayed.err;
        EXPECT_EQ(ending(replayed.lines).value("journal", json()),
                  ending(recorded).value("journal", json()));
        // The figure, for the reader of the test's output (never asserted).
        std::smatch figure;
        if (std::regex_search(replayed.err, figure, std::regex(R"(in ([0-9.]+) s)")))
            std::cout << file.filename().string() << " replayed in " << figure[1] << " s\n";
    }
}

// The replayed devices exist only in the replay: a program that updates a
// device of the same serial on this machine does not stop it.
TEST(Replay, ADeviceOfTheSameSerialBeingUpdatedElsewhereDoesNotStopIt) {
    KORVAN_REQUIRE_NETNS();
    const auto file = recordings_dir() / "whole-update.ksr";
    const korvan::host::DeviceLock elsewhere(korvan::host::device_lock_folder(), {"FT5KORV1A"});
    const Replayed replayed = replay(file);
    EXPECT_EQ(replayed.code, 0) << replayed.err;
    EXPECT_NE(replayed.err.find("replay: ended as recorded"), std::string::npos) << replayed.err;
}

// The recordings cover what they are named for: their endings say so.
TEST(Replay, RecordingsEndAsTheirScenarios) {
    struct Case {
        const char* file;
        int code;
        std::vector<std::string> results;  // "component result" per journal entry
    } cases[] = {
        {"whole-update.ksr", 0, {"dante updated", "fpga updated", "stm32 updated"}},
        {"unplug-during-fpga.ksr", 1, {"fpga failed"}},
        {"dante-fails.ksr", 1, {"dante failed"}},
        {"stm32-crc-repair.ksr", 0, {"stm32 updated"}},
        {"usb-path-update.ksr", 0, {"dante updated", "fpga updated", "stm32 updated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto lines = session_record::read_session(recordings_dir() / c.file);
        EXPECT_EQ(ending(lines).value("exit_code", -1), c.code);
        std::vector<std::string> results;
        for (const json& j : ending(lines).value("journal", json::array()))
            results.push_back(j.value("component", "") + " " + j.value("result", ""));
        std::sort(results.begin(), results.end());
        EXPECT_EQ(results, c.results);
    }
}

TEST(Replay, NoRecordingHoldsThePassword) {
    for (const auto& file : recordings()) {
        SCOPED_TRACE(file.filename().string());
        std::string text;
        bool telnet = false;
        for (const json& line : session_record::read_session(file)) {
            text += line.dump() + "\n";
            telnet = telnet || line.value("k", "") == "telnet";
        }
        EXPECT_EQ(text.find(korvan::lab::LAB_DANTE_PASSWORD), std::string::npos);
        // A recording that logged in says where the password was.
        if (telnet) {
            EXPECT_NE(text.find(session_record::kSecretMarker), std::string::npos);
        }
    }
}

// A product that writes one SPI byte differently: simulated by a recording
// whose interface B write stream has one byte changed.
TEST(Replay, OneDifferentWrittenByteStopsTheReplayThere) {
    KORVAN_REQUIRE_NETNS();
    auto lines = lab_replay::with_standalone_bytes(
        session_record::read_session(recordings_dir() / "whole-update.ksr"));
    std::size_t offset = 0;
    std::string location;
    int original = -1, changed = -1;
    std::size_t total = 0;
    for (const json& e : lines)
        if (e.value("call", "") == "Write" && e.value("loc", "").ends_with("02"))
            total += e["data"].value("n", std::size_t{0});
    ASSERT_GT(total, 1000u);
    const std::size_t target = total / 2;  // well into the FPGA's programming
    for (json& e : lines) {
        if (e.value("call", "") != "Write" || !e.value("loc", "").ends_with("02"))
            continue;
        std::vector<uint8_t> bytes = session_record::decode_bytes(e["data"]);
        if (offset + bytes.size() > target) {
            uint8_t& b = bytes[target - offset];
            original = b;
            b ^= 0x40;  // the data pin of that sample
            changed = b;
            e["data"] = session_record::encode_bytes(bytes);
            location = e["loc"];
            break;
        }
        offset += bytes.size();
    }
    ASSERT_GE(original, 0);
    TempDir dir("korvan-altered");
    session_record::write_session(dir / "altered.ksr", lines);
    const Replayed replayed =
        replay(dir / "altered.ksr", {"update", "--yes", "--version", "1.0.0", "--reinstall"});
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "interface B (%s), offset %zu: expected 0x%02X, got 0x%02X", location.c_str(),
                  target, changed, original);
    EXPECT_NE(replayed.err.find(expected), std::string::npos) << expected << "\n" << replayed.err;
    EXPECT_NE(replayed.code, 0);
    EXPECT_NE(replayed.err.find("ended with exit code"), std::string::npos) << replayed.err;
}

TEST(Replay, ExplainShowsTheTimelineAndTheFirstError) {
    struct Case {
        const char* file;
        std::vector<std::string> said;
    } cases[] = {
        {"whole-update.ksr",
         {"First error: none", "telnet #1 > <secret>", "TFTP served ", "dante-4.2.0.dnt (9000 bytes",
          "synchronous bit-bang", "UART 115200 8E1", "journal: fpga updated"}},
        {"unplug-during-fpga.ksr",
         {"First error: ", "failed (status 2)", "ended with exit code 1"}},
        // The module says its download failed; the step ends at once with that.
        {"dante-fails.ksr",
         {"First error: ", "Dante module: ended failed", "netflash: tftp download error",
          "journal: dante failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CliRun run({"--replay", (recordings_dir() / c.file).string(), "--explain"});
        EXPECT_EQ(run.wait(), 0) << run.err();
        for (const std::string& said : c.said)
            EXPECT_NE(run.out().find(said), std::string::npos) << said << "\n" << run.out();
    }
    // The first error of the unplug is the interface B failure, not anything after it.
    CliRun run({"--replay", (recordings_dir() / "unplug-during-fpga.ksr").string(), "--explain"});
    run.wait();
    const std::string out = run.out();
    const std::string first =
        out.substr(out.find("First error: "),
                   out.find('\n', out.find("First error: ")) - out.find("First error: "));
    EXPECT_NE(first.find("loc:00002102"), std::string::npos) << first;
}

TEST(Replay, ABrokenRecordingIsRefusedClearly) {
    TempDir dir("korvan-broken");
    struct Case {
        std::string name;
        std::vector<json> lines;  // none: no file at all
        std::string said;
    } cases[] = {
        {"plain.ksr", {{{"hello", "world"}}}, "not a korvan-session recording"},
        {"future.ksr", {{{"format", "korvan-session"}, {"version", 99}}}, "format version 99"},
        {"missing.ksr", {}, "cannot read the recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.lines.empty())
            session_record::write_session(dir / c.name, c.lines);
        CliRun run({"--replay", (dir / c.name).string(), "--explain"});
        EXPECT_EQ(run.wait(), 2);
        EXPECT_NE(run.err().find(c.said), std::string::npos) << run.err();
    }
}

}  // namespace
