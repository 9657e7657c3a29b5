// The command line, read before the toolkit starts: what each option gives,
// what ends the program at once, and the errors for mistakes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "transfer/url.h"
#include "wizard/command_line.h"
#include "wizard/version.h"

namespace {

using korvan::app::CommandLine;
using korvan::app::EXIT_USAGE;

// Runs parse_command_line on made-up argument lists and checks the CommandLine it returns. An exit
// code that is set means the program is to end at once, with text for standard output or standard
// error; an unset one means the run goes on with the parsed options. Most cases go through one
// helper that builds argc and argv, and a second helper does the same with extra switches. Files
// that options name are written to a temporary folder first, because the parser looks at them
// while it reads the command line.
CommandLine parse(std::vector<std::string> args) {
    // The program's own name goes in before any pointer is taken, because inserting moves the
    // strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "/usr/bin/korvan-updater");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // argv ends with a null pointer that argc does not count: for --help alone, argc is 2 and argv
    // has three entries.
    argv.push_back(nullptr);
    return korvan::app::parse_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, HelpVersionAndMistakesEndAtOnce) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        // An empty list here or in error means that stream must stay empty, not that it goes
        // unchecked.
        std::vector<std::string> output;  // parts of standard output
        std::vector<std::string> error;   // parts of standard error
    } cases[] = {
        {{"--help"},
         0,
         {"Usage: korvan-updater", "--catalog", "--log-file", "--verbose", "--version",
          "~/.local/state/korvan-updater"},
         {}},
        {{"-h", "--bogus"}, 0, {"Usage: korvan-updater"}, {}},
        {{"--version"}, 0, {std::string("korvan-updater ") + KORVAN_VERSION + "\n"}, {}},
        {{"--bogus"}, EXIT_USAGE, {}, {"korvan-updater: ", "bogus", "Try 'korvan-updater --help'"}},
        {{"-x"}, EXIT_USAGE, {}, {"korvan-updater: ", "x"}},
        {{"stray"}, EXIT_USAGE, {}, {"korvan-updater: ", "stray"}},
        {{"--catalog"}, EXIT_USAGE, {}, {"korvan-updater: ", "catalog"}},
        {{"--catalog", "ftp://mirror.example/catalog.json"},
         EXIT_USAGE,
         {},
         {"--catalog: unsupported URL", "ftp://mirror.example/catalog.json"}},
        {{"--catalog", "file://relative/catalog.json"}, EXIT_USAGE, {}, {"absolute path"}},
        {{"--catalog=/no/such/folder"},
         EXIT_USAGE,
         {},
         {"--catalog: no catalog file at /no/such/folder"}},
        {{"--log-file", "/no/such/folder/run.log"},
         EXIT_USAGE,
         {},
         {"--log-file: ", "/no/such/folder", "does not exist"}},
        {{"--log-file", "/"}, EXIT_USAGE, {}, {"--log-file: it is a folder"}},
        {{"--catalog-max-age", "0"}, EXIT_USAGE, {}, {"--catalog-max-age: a number of days"}},
        {{"--catalog-max-age", "3651"}, EXIT_USAGE, {}, {"--catalog-max-age: a number of days"}},
        {{"--catalog-max-age", "week"}, EXIT_USAGE, {}, {"korvan-updater: ", "week"}},
    };
    for (const auto& c : cases) {
        const CommandLine result = parse(c.args);
        const std::string name = testing::PrintToString(c.args);
        // ASSERT rather than EXPECT, since the next line dereferences the optional.
        ASSERT_TRUE(result.exit_code.has_value()) << name;
        EXPECT_EQ(*result.exit_code, c.exit_code) << name;
        // Compares emptiness in both directions, so help text on the wrong stream fails. The row
        // with -h before --bogus expects an empty error: help wins over the unknown option after
        // it.
        EXPECT_EQ(result.output.empty(), c.output.empty()) << name << result.output;
        EXPECT_EQ(result.error.empty(), c.error.empty()) << name << result.error;
        for (const auto& part : c.output)
            EXPECT_NE(result.output.find(part), std::string::npos) << name << result.output;
        for (const auto& part : c.error)
            EXPECT_NE(result.error.find(part), std::string::npos) << name << result.error;
    }
}

TEST(CommandLine, OptionsForTheRun) {
    korvan::test::TempDir dir;
    // The file has to exist, because a local path without a catalog is refused. Rows that name
    // just the folder mirror must end up with the URL of this file.
    dir.write("mirror/catalog.json", "{}");
    const std::string mirror_url = path_to_file_url(dir / "mirror/catalog.json");
    const struct {
        std::vector<std::string> args;
        std::string catalog_url;
        std::string log_file;
        bool verbose;
        // These defaults stand for a run without the option, so rows that leave them out check
        // that signing is not required and the age limit is 7 days.
        bool require_signed = false;
        int max_age_days = 7;
    } cases[] = {
        {{}, "", "", false},
        {{"--catalog", "https://mirror.example/korvan/catalog.json"},
         "https://mirror.example/korvan/catalog.json",
         "",
         false},
        {{"--catalog=http://127.0.0.1:8080/korvan/"},
         "http://127.0.0.1:8080/korvan/catalog.json",
         "",
         false},
        {{"--catalog", path_to_file_url(dir / "mirror")}, mirror_url, "", false},
        {{"--catalog", "file://localhost" + (dir / "mirror").string()}, mirror_url, "", false},
        {{"--catalog", (dir / "mirror").string()}, mirror_url, "", false},
        {{"--catalog", mirror_url, "--log-file", (dir / "run.log").string(), "-v"},
         mirror_url,
         (dir / "run.log").string(),
         true},
        {{"--verbose"}, "", "", true},
        {{"--require-signed", "--catalog", "http://127.0.0.1:8080/catalog.json"},
         "http://127.0.0.1:8080/catalog.json",
         "",
         false,
         true},
        {{"--catalog-max-age", "30"}, "", "", false, false, 30},
        {{"--catalog-max-age=1"}, "", "", false, false, 1},
    };
    for (const auto& c : cases) {
        const CommandLine result = parse(c.args);
        const std::string name = testing::PrintToString(c.args);
        EXPECT_FALSE(result.exit_code.has_value()) << name << result.error;
        EXPECT_EQ(result.options.catalog_url, c.catalog_url) << name;
        EXPECT_EQ(result.options.log.file, c.log_file) << name;
        EXPECT_EQ(result.options.log.verbose, c.verbose) << name;
        EXPECT_EQ(result.options.require_signed, c.require_signed) << name;
        EXPECT_EQ(result.options.catalog_max_age_days, c.max_age_days) << name;
        // The two texts are joined so that one check shows a good command line prints nothing on
        // either stream.
        EXPECT_EQ(result.output + result.error, "") << name;
    }
}

}  // namespace

// A program built on the wizard (the lab's) adds switches of its own: --help
// lists them with the program's, and each is found where it is given.
// The wizard reads a rack file with the command line: its pairs go to the
// session, and a file that cannot be used is a mistake on the command line.
TEST(CommandLine, ARackFileIsReadWithTheCommandLine) {
    korvan::test::TempDir dir("korvan-rack");
    const auto good = dir.write(
        "rack.json", R"({"devices": [{"serial": "FT5KORV1", "module": "korvan-dante-1"}]})");
    const CommandLine read = parse({"--rack", good.string()});
    EXPECT_FALSE(read.exit_code.has_value()) << read.error;
    // Stops here on a wrong size, as the lines below index the first pair.
    ASSERT_EQ(read.options.rack.size(), 1u);
    EXPECT_EQ(read.options.rack[0].serial, "FT5KORV1");
    EXPECT_EQ(read.options.rack[0].host, "korvan-dante-1");

    // The serials differ in case alone, and the file is still refused: A and a count as the same
    // serial.
    const auto twice = dir.write(
        "twice.json",
        R"({"devices": [{"serial": "A", "module": "m"}, {"serial": "a", "module": "n"}]})");
    for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
             {twice.string(), "serial a is named twice"},
             {(dir / "missing.json").string(), "missing.json"}}) {
        const CommandLine refused = parse({"--rack", file});
        // Comparing the optional with a number also fails when no exit code was set, so no
        // separate check is needed.
        EXPECT_EQ(refused.exit_code, EXIT_USAGE);
        EXPECT_NE(refused.error.find("--rack: " + file), std::string::npos) << refused.error;
        EXPECT_NE(refused.error.find(error), std::string::npos) << refused.error;
    }
}

TEST(CommandLine, ExtraSwitchesAreListedAndFound) {
    const std::vector<korvan::app::ExtraSwitch> extra = {{"time-model", "answer at real speed"}};
    // Same steps as parse, but it also passes the extra switches. Without that list the same
    // switch is a usage error, as the last check of this test shows.
    const auto parse_with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/KorvanUpdaterLab");
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return korvan::app::parse_command_line(static_cast<int>(args.size()), argv.data(), extra);
    };
    const CommandLine help = parse_with({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("--time-model"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("answer at real speed"), std::string::npos) << help.output;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> found;
        bool verbose;
    } cases[] = {
        {{"--time-model"}, {"time-model"}, false},
        {{"-v", "--time-model"}, {"time-model"}, true},
        {{"--verbose"}, {}, true},
        {{}, {}, false},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse_with(c.args);
        EXPECT_FALSE(line.exit_code) << line.error;
        // Names are reported without their dashes, in the form in which the list declares them,
        // and the program's own -v is not among them.
        EXPECT_EQ(line.extra_found, c.found);
        EXPECT_EQ(line.options.log.verbose, c.verbose);
    }
    // The program without the lab knows no such switch.
    EXPECT_EQ(parse({"--time-model"}).exit_code, EXIT_USAGE);
}
