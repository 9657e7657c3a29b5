#pragma once
// The program's command line. It is read before the toolkit starts, so that
// --help, --version and mistakes are answered on the terminal without a
// display.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/run_log.h"
#include "update/module_pairing.h"

namespace korvan::app {

// The exit code for a mistake on the command line.
inline constexpr int EXIT_USAGE = 2;

struct StartOptions {
    // The catalog to include instead of the built-in catalog's include
    // (catalog_source.h); empty for the built-in one.
    std::string catalog_url;
    host::RunLogSettings log;
    // Every catalog document must carry a good signature.
    bool require_signed = false;
    int catalog_max_age_days = 7;  // older signed catalog documents are warned of
    // --record: the session recording to write (empty: none)
    std::string record;
    // --rack: which USB device each network module belongs to, as the rack
    // file given says (read while the command line is: a file that cannot
    // be used is a mistake on the command line).
    std::vector<update::ModulePair> rack;
};

// A switch of a program built on the wizard (the lab's), listed by --help
// with the program's own.
struct ExtraSwitch {
    std::string name;  // without the dashes: "time-model"
    std::string help;
};

struct CommandLine {
    StartOptions options;
    // The extra switches given, by name.
    std::vector<std::string> extra_found;
    // Set when the program ends at once: 0 after --help or --version,
    // EXIT_USAGE after a mistake.
    std::optional<int> exit_code;
    std::string output;  // for standard output
    std::string error;   // for standard error
};

// Reads `argv` (argv[0] is the program's path); `extra` are taken too.
CommandLine parse_command_line(int argc, char** argv, const std::vector<ExtraSwitch>& extra = {});

// Reads the command line; when the program ends at once, prints what it has
// to say and returns the exit code. The extra switches given go to `found`.
std::optional<int> handle_command_line(int argc, char** argv, StartOptions& options,
                                       const std::vector<ExtraSwitch>& extra = {},
                                       std::vector<std::string>* found = nullptr);

// Runs the wizard with `builtin_catalog` (the chosen catalog included
// instead of its own include) and returns the toolkit's exit code. The
// toolkit sees only the program's name: every option was read above.
// `trusted_keys` (name and PEM text) are trusted besides the built-in keys.
int run_wizard(const char* argv0, const std::string& builtin_catalog, const StartOptions& options,
               const std::vector<std::pair<std::string, std::string>>& trusted_keys = {});

}  // namespace korvan::app
