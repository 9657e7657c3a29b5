// korvan-update-lab as a script runs it: no terminal, output into files, the
// lab devices inside the program.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace korvan::test;

namespace {

// The arguments as one line, for a table row's trace.
std::string command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args)
        line += arg + " ";
    return line;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<json> json_lines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));  // every line must be JSON
    return lines;
}

// One run of the program with standard input from /dev/null (no terminal).
class CliRun {
public:
    // `piped_lines`: standard output is a pipe whose reader takes that many
    // lines and closes it (`| head -n N`); program_exit_code() tells how the
    // program itself ended.
    explicit CliRun(const std::vector<std::string>& args, int piped_lines = 0,
                    const std::map<std::string, std::string>& env = {}) {
        const std::string script =
            piped_lines
                ? "{ \"$0\" \"$@\" </dev/null; echo $? >\"$KORVAN_EXIT_FILE\"; } | head -n " +
                      std::to_string(piped_lines)
                : "exec \"$0\" \"$@\" </dev/null";
        std::vector<std::string> argv = {"/bin/sh", "-c", script, KORVAN_UPDATE_LAB};
        argv.insert(argv.end(), args.begin(), args.end());
        Subprocess::Options options;
        options.stdout_file = m_dir / "out";
        options.stderr_file = m_dir / "err";
        options.env = {{"HOME", m_dir.path().string()},
                       {"XDG_STATE_HOME", (m_dir / "state").string()},
                       {"XDG_CACHE_HOME", (m_dir / "cache").string()},
                       {"KORVAN_EXIT_FILE", (m_dir / "exit-code").string()}};
        for (const auto& [name, value] : env)
            options.env[name] = value;
        m_process = std::make_unique<Subprocess>(argv, options);
    }
    int wait() { return m_process->wait(std::chrono::seconds(240)); }
    int program_exit_code() const { return std::stoi(read_text(m_dir / "exit-code")); }
    std::string out() const { return read_text(m_dir / "out"); }
    std::string err() const { return read_text(m_dir / "err"); }
    std::vector<json> events() const { return json_lines(out()); }
    // Waits until an output line satisfies `match`.
    bool await(const std::function<bool(const json&)>& match) {
        return until([&] {
            std::istringstream in(out());
            for (std::string line; std::getline(in, line);) {
                const json event = json::parse(line, nullptr, false);
                if (!event.is_discarded() && match(event))
                    return true;
            }
            return false;
        });
    }
    // Waits until `done` while the program runs.
    bool until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until && m_process->running()) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void interrupt(int signal = SIGINT) { ::kill(m_process->pid(), signal); }
    void kill() { ::kill(m_process->pid(), SIGKILL); }
    // The run's log file (the state folder below the run's HOME).
    std::string log() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir / "state"))
            if (entry.path().filename() == "korvan-update.log")
                return read_text(entry.path());
        return {};
    }

private:
    TempDir m_dir{"korvan-cli"};
    std::unique_ptr<Subprocess> m_process;
};

json last_of(const std::vector<json>& events, const std::string& kind) {
    json last;
    for (const json& event : events)
        if (event.value("event", "") == kind)
            last = event;
    return last;
}

std::vector<std::string> outcomes(const json& result) {
    std::vector<std::string> words;
    for (const json& c : result.at("components"))
        words.push_back(c.at("component").get<std::string>() + " " +
                        c.at("outcome").get<std::string>());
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
        {{"frobnicate"}, 2, "subcommand"},
        {{"update", "--bogus"}, 2, "--bogus"},
        {{"--lab-devices", "0", "devices"}, 3, "No device found"},
        // A question is pending and no flag answers it: fails at once.
        {{"update"}, 2, "--yes"},
        {{"--lab-devices", "2", "update", "--yes"}, 2, "--all"},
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
        CliRun devices({"devices"}, 0, env);
        EXPECT_EQ(devices.wait(), 0) << devices.out() << devices.err();
    }
    const auto logs = state / "korvan-updater";
    EXPECT_NE(read_text(logs / "korvan-update.4.log").find("exit code 2"), std::string::npos);
    for (const char* name : {"korvan-update.log", "korvan-update.1.log", "korvan-update.3.log"})
        EXPECT_NE(read_text(logs / name).find("exit code 0"), std::string::npos) << name;
    CliRun another({"devices"}, 0, env);
    EXPECT_EQ(another.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(logs / "korvan-update.5.log"));
    EXPECT_EQ(read_text(logs / "korvan-update.4.log").find("exit code 2"), std::string::npos);
}

TEST(CliLab, WholeUpdateInJsonLines) {
    KORVAN_REQUIRE_NETNS();
    CliRun run({"--json", "update", "--yes"});
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    const auto events = run.events();
    const json result = last_of(events, "result");
    EXPECT_EQ(result.at("result"), "updated");
    EXPECT_EQ(result.at("version"), "1.1.0");
    EXPECT_EQ(outcomes(result), (std::vector<std::string>{"Dante module updated", "FPGA updated",
                                                          "Controller (STM32) updated"}));
    // Progress only goes forward within a phase, and the FPGA is written and verified whole.
    std::set<std::string> fpga_phases;
    for (const json& event : events) {
        if (event.value("event", "") != "progress" || event.at("component") != "FPGA")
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
    const json summary = last_of(events, "summary");
    ASSERT_EQ(summary.at("devices").size(), 3u);
    std::set<std::string> names;
    for (const json& device : summary["devices"]) {
        EXPECT_EQ(device.at("exit_code"), 0);
        names.insert(device.at("device").get<std::string>());
    }
    EXPECT_EQ(names.size(), 3u);  // each device under its own location
    int updated = 0;
    for (const json& event : events)
        if (event.value("event", "") == "result" && event["result"] == "updated") {
            EXPECT_EQ(outcomes(event),
                      (std::vector<std::string>{"FPGA updated", "Controller (STM32) updated"}));
            ++updated;
        }
    EXPECT_EQ(updated, 3);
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
            return e.value("event", "") == "progress" && e["component"] == "Dante module";
        })) << run.out();
        run.interrupt();
        ASSERT_TRUE(run.await([](const json& e) {
            return e.value("event", "") == "message" &&
                   e.value("text", "").find("Cancelling") != std::string::npos;
        })) << run.out();
        std::filesystem::remove(hold);
        EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
        const json result = last_of(run.events(), "result");
        EXPECT_EQ(result.at("result"), "cancelled");
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"Dante module cancelled", "FPGA skipped",
                                            "Controller (STM32) skipped"}));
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
        const json result = last_of(run.events(), "result");
        EXPECT_EQ(result.at("result"), "cancelled");
        EXPECT_EQ(outcomes(result),
                  (std::vector<std::string>{"FPGA updated", "Controller (STM32) skipped"}));
        for (const json& e : run.events())
            EXPECT_FALSE(e.value("event", "") == "progress" &&
                         e.value("component", "") == "Controller (STM32)")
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
        const auto hold = steps.write("hold-download", "");
        CliRun run({"--time-model", "--lab-dante-steps", steps.path().string(), "--json", "update",
                    "--yes"});
        ASSERT_TRUE(run.until([&] { return read_text(steps / "step") == "download\n"; }))
            << run.out();
        ASSERT_TRUE(run.await(programming("FPGA"))) << run.out();
        ASSERT_TRUE(run.await(programming("Controller (STM32)"))) << run.out();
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
        EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
        const json result = last_of(run.events(), "result");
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
            return e.value("event", "") == "component" && e["component"] == "FPGA" &&
                   e["status"] == "failed";
        })) << run.out();
        std::filesystem::remove(hold);
        EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
        const json result = last_of(run.events(), "result");
        EXPECT_EQ(result.at("result"), "failed");
        // The first failure is the run's error; each is in the log.
        EXPECT_FALSE(result.at("error").get<std::string>().empty()) << result;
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

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> head(const std::vector<std::uint8_t>& bytes, std::size_t size) {
    return {bytes.begin(),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size()))};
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

// The FPGA image as the lab device's flash holds it.
std::vector<std::uint8_t> fpga_image(const std::string& version) {
    auto fpga = read_bytes(korvan::lab::lab_files_dir() / ("fpga-" + version + ".bin"));
    spi_flash::reverse_bits(fpga.data(), fpga.size());  // the FPGA's bit order
    return fpga;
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
        EXPECT_EQ(last_of(run.events(), "result").at("result"), "updated");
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

TEST(CliLab, ADanteStepCancelledWhileCheckingKeepsTheOldFirmware) {
    KORVAN_REQUIRE_NETNS();
    TempDir state("korvan-lab-state");
    CliRun run({"--lab-state", state.path().string(), "--time-model", "--json", "update", "--yes",
                "--components", "dante"});
    ASSERT_TRUE(run.await([](const json& e) {
        return e.value("event", "") == "progress" && e["phase"] == "checking";
    })) << run.out();
    run.interrupt();
    EXPECT_EQ(run.wait(), 4) << run.out() << run.err();
    EXPECT_EQ(last_of(run.events(), "result").at("result"), "cancelled");
    EXPECT_EQ(installed(state.path().string()).at("dante"), "4.2.0");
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
        EXPECT_NE(update.out().find("--model"), std::string::npos) << update.out();
    }
    CliRun recover({"--lab-state", state.path().string(), "update", "--yes", "--model",
                    "Korvan Lab KL-1", "--components", "stm32"});
    ASSERT_EQ(recover.wait(), 0) << recover.out() << recover.err();
    EXPECT_EQ(installed(state.path().string()).at("stm32"), "1.1.0");
}

// What a user's machine can put in the way ends in a text that says what
// happened and what to do, with exit code 1: never a --model hint, never
// "can't find", and the udev advice only once.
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
        std::string said;    // on standard output, exactly once
        std::string listed;  // `devices`: the connection line that says it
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
        const auto at = out.find(c.said);
        ASSERT_NE(at, std::string::npos) << out << err;
        if (c.listed.empty())
            EXPECT_EQ(out.find(c.said, at + 1), std::string::npos) << "said twice:\n" << out;
        else
            EXPECT_NE(out.find(c.listed), std::string::npos) << out;
        EXPECT_EQ(err.find(c.said), std::string::npos) << err;
        for (const std::string& wrong : {std::string("--model"), std::string("an't find"),
                                         std::string("(unidentified device)")}) {
            EXPECT_EQ(out.find(wrong), std::string::npos) << wrong << " in:\n" << out;
            EXPECT_EQ(err.find(wrong), std::string::npos) << wrong << " in:\n" << err;
        }
    }
}

}  // namespace
