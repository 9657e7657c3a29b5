/*
 * Condenses the outcomes of a run and its error text into one result, and gives each result a
 * fixed name.
 */
#include "update/run_result.h"

namespace korvan::update {

RunResult result_of(const RunOutcome& outcome, const std::string& error) {
    // Tested first, so a fully programmed run is Updated even with an error text. An empty run
    // without an error falls through to Cancelled.
    if (outcome.all_updated())
        return RunResult::Updated;
    if (outcome.failed() || !error.empty())
        return RunResult::Failed;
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
