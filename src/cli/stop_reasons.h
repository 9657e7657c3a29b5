#pragma once
// Why a command stops before its end, thrown to where the exit code is chosen.
#include <stdexcept>
#include <string>

#include "cli/error_code.h"
#include "cli/text.h"

namespace korvan::cli {

// A mistake on the command line found once the catalog and the devices are
// known, or a needed answer that no flag gave with no terminal to ask on
// (ErrorCode::NeedsAnswer). Exit code 2.
struct NeedsFlag {
    Text message;
    ErrorCode code = ErrorCode::Usage;
};

// The user said no, or gave no answer (exit code 4).
struct Cancelled {};

// Every component asked for of a device is updated through another device
// of the run (its network module is a device of its own, or it is that
// module): nothing to do here, and no failure (exit code 0).
struct LeftToOthers {};

// A failure whose kind a script may act on (exit code 1).
class CommandFailed : public std::runtime_error {
public:
    CommandFailed(ErrorCode code, const Text& text)
        : std::runtime_error(text.english()), m_code(code), m_text(text) {}
    ErrorCode code() const { return m_code; }
    const Text& text() const { return m_text; }

private:
    ErrorCode m_code;
    Text m_text;
};

}  // namespace korvan::cli
