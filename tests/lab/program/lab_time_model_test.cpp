// The wizard's lab and the command line's set their Dante module up alike:
// with --time-model both modules take a real module's time for each step of
// netflash, without it both the lab's quick pace. The figures are the ones
// each program's lab log gives for the module it started.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace korvan::test;

// The progress dot's pause, in microseconds, that the lab log names; -1 when
// it names none.
long dot_pause_us(const std::string& log) {
    std::smatch match;
    static const std::regex line(R"(dante module: port \d+, progress dot (\d+) us)");
    return std::regex_search(log, match, line) ? std::stol(match[1]) : -1;
}

// Starts the program (without a display the wizard's ends once its lab is
// set up) and returns the pace its lab log gives.
long lab_pace(const std::vector<std::string>& argv, const TempDir& dir, const std::string& name) {
    Subprocess::Options options;
    options.stdout_file = dir / (name + ".out");
    options.stderr_file = dir / (name + ".err");
    options.env = {{"HOME", dir.path().string()},
                   {"XDG_STATE_HOME", (dir / "state").string()},
                   {"XDG_CACHE_HOME", (dir / "cache").string()}};
    std::vector<std::string> command = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    command.insert(command.end(), argv.begin(), argv.end());
    Subprocess program(command, options);
    EXPECT_NE(program.wait(std::chrono::seconds(60)), -1) << name << " did not end";
    const std::string log = read_file(dir / (name + ".log"));
    EXPECT_NE(dot_pause_us(log), -1) << name << ": " << log << read_file(dir / (name + ".out"))
                                     << read_file(dir / (name + ".err"));
    return dot_pause_us(log);
}

TEST(LabPrograms, BothDanteModulesKeepTheSameTimeModel) {
    KORVAN_REQUIRE_NETNS();
    TempDir dir("korvan-lab-pace");
    const struct {
        bool time_model;
        long expected_us;
    } cases[] = {{false, 20000}, {true, 500000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time_model ? "--time-model" : "lab pace");
        const std::string tag = c.time_model ? "-real" : "-lab";
        std::vector<std::string> cli = {KORVAN_UPDATE_LAB, "--lab-log",
                                        (dir / ("cli" + tag + ".log")).string()};
        std::vector<std::string> wizard = {
            KORVAN_UPDATER_LAB, "--lab-log=" + (dir / ("wizard" + tag + ".log")).string()};
        if (c.time_model) {
            cli.push_back("--time-model");
            wizard.push_back("--time-model");
        }
        cli.push_back("devices");
        const long from_cli = lab_pace(cli, dir, "cli" + tag);
        const long from_wizard = lab_pace(wizard, dir, "wizard" + tag);
        EXPECT_EQ(from_wizard, from_cli);
        EXPECT_EQ(from_cli, c.expected_us);
    }
}

}  // namespace
