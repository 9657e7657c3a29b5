#pragma once
// What one update run came to, as a whole: every selected component
// programmed, a failure, a cancel, or nothing to do because the device
// already had the version.
#include <string>

#include "update/run_outcome.h"

namespace korvan::update {

enum class RunResult {
    Updated,
    Failed,
    Cancelled,
    UpToDate,  // nothing was programmed: every chosen component had the version
};

// The one rule both faces end a run by. Updated only when there is no error
// and every selected component is confirmed (the device reports its new
// version, or it waits for a power cycle only); Failed when one failed,
// could not be confirmed, or the run stopped on an error (`error`, as the
// session gives it); otherwise the run was cancelled.
RunResult result_of(const RunOutcome& outcome, const std::string& error);

// The machine name: "updated", "failed", "cancelled", "up-to-date".
const char* result_name(RunResult result);

}  // namespace korvan::update
