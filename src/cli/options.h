#pragma once
// What the command line asked for, read with CLI11.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/usb_bus_share.h"

namespace CLI {
class App;
}

namespace korvan::cli {

struct Options {
    std::string command;  // "devices", "versions", "update" or "history"
    std::string catalog;  // --catalog, empty for the built-in catalog's include
    bool json = false;
    bool verbose = false;
    bool require_signed = false;   // --require-signed
    int catalog_max_age_days = 7;  // --catalog-max-age: older signed documents are warned of
    // --rack: the file pairing USB devices with their network modules (empty: none)
    std::string rack;
    // --record: the session recording to write (empty: none)
    std::string record;
    // versions and update: the one device to work on (--device), empty for all
    std::string device;
    // update
    std::string version;
    std::vector<std::string> components;
    bool yes = false;
    bool allow_downgrade = false;
    bool ignore_missing = false;
    bool all = false;
    int jobs = update::kDefaultJobs;  // devices updated at once with --all
    bool reinstall = false;           // program the version a device already has
    // install again what the journal says was interrupted (--resume)
    bool resume = false;
    std::string model;
    std::vector<std::string> hw;  // KEY=REVISION for --model
};

struct Parsed {
    Options options;
    // Set when the program ends at once: 0 after --help, 2 after a mistake.
    std::optional<int> exit_code;
    std::string output;  // for standard output
    std::string error;   // for standard error
};

// Reads `argv`. `extend` may add options of its own to the parser (the lab's).
Parsed parse_options(int argc, char** argv, const std::string& program,
                     const std::function<void(CLI::App&)>& extend = {});

}  // namespace korvan::cli
