#pragma once
// korvan-update: the command-line face of the update session.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace korvan::update {
class UpdateSession;
}

namespace korvan::cli {

struct Face {
    std::string program;          // the name --help shows
    std::string builtin_catalog;  // the catalog the program starts from
    // Catalog signing keys (name and PEM text) trusted besides the built-in ones.
    std::vector<std::pair<std::string, std::string>> trusted_keys;
    // Adds the face's own options (the lab's) to the parser.
    std::function<void(CLI::App&)> extend;
    // Runs once the command line is read, before any device is looked for;
    // it may replace the catalog the program starts from (the lab's names
    // the ports the lab picked then). --catalog applies to what it leaves.
    std::function<void(std::string& builtin_catalog)> before_run;
    // Sets up the update session before it is used (the lab's bench switches).
    std::function<void(update::UpdateSession&)> prepare_session;
};

// Runs the command line; the exit code (exit_codes.h).
int run(int argc, char** argv, const Face& face);

}  // namespace korvan::cli
