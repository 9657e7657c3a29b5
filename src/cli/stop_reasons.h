#pragma once
// Why a command stops before its end, thrown to where the exit code is chosen.
#include <string>

namespace korvan::cli {

// A needed answer that no flag gave, with no terminal to ask on (exit code 2).
struct NeedsFlag {
    std::string message;
};

// The user said no, or gave no answer (exit code 4).
struct Cancelled {};

}  // namespace korvan::cli
