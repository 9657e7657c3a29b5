#pragma once
// Why a command stops before its end, thrown to where the exit code is chosen.
#include <stdexcept>
#include <string>

#include "cli/error_code.h"

namespace korvan::cli {

// A mistake on the command line found once the catalog and the devices are
// known, or a needed answer that no flag gave with no terminal to ask on
// (ErrorCode::NeedsAnswer). Exit code 2.
struct NeedsFlag {
    std::string message;
    ErrorCode code = ErrorCode::Usage;
};

// The user said no, or gave no answer (exit code 4).
struct Cancelled {};

// A failure whose kind a script may act on (exit code 1).
class CommandFailed : public std::runtime_error {
public:
    CommandFailed(ErrorCode code, const std::string& text)
        : std::runtime_error(text), m_code(code) {}
    ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

}  // namespace korvan::cli
