/*
 * Reduces the outcomes and the error text to one result: success is tested first, then failure,
 * and cancelled is what remains.
 */
#include "update/run_result.h"

namespace korvan::update {

RunResult result_of(const RunOutcome& outcome, const std::string& error) {
    if (error.empty() && outcome.all_programmed())
        return RunResult::Updated;
    bool unconfirmed = false;
    for (std::size_t i = 0; i < outcome.size(); ++i)
        unconfirmed = unconfirmed || outcome.outcome(i) == ComponentOutcome::Unconfirmed;
    if (outcome.failed() || unconfirmed || !error.empty())
        return RunResult::Failed;
    // Updated followed by Skipped without an error ends here, and so does a run with no
    // components, since all_programmed is false for it.
    return RunResult::Cancelled;
}

const char* result_name(RunResult result) {
    switch (result) {
        case RunResult::Updated:
            return "updated";
        case RunResult::Failed:
            return "failed";
        case RunResult::Cancelled:
            return "cancelled";
        case RunResult::UpToDate:
            return "up-to-date";
    }
    return "unknown";
}

}  // namespace korvan::update
