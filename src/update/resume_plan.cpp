/*
 * Folds the cut-off attempts into one entry per serial and location in a single pass. The input
 * must be oldest first: a later attempt replaces the stored one, while the component keys gather
 * in a set.
 */
#include "update/resume_plan.h"

#include <algorithm>

namespace korvan::update {

std::vector<ResumeEntry> resume_plan(const std::vector<JournalAttempt>& interrupted,
                                     const std::string& device) {
    std::vector<ResumeEntry> plan;
    for (const JournalAttempt& attempt : interrupted) {
        if (!device.empty() && !attempt_names(attempt, device))
            continue;
        auto same = std::find_if(plan.begin(), plan.end(), [&](const ResumeEntry& entry) {
            return entry.attempt.serial == attempt.serial &&
                   entry.attempt.location == attempt.location;
        });
        if (same == plan.end()) {
            plan.push_back({attempt, {attempt.component}});
        } else {
            // Attempts for "a" at 1.0 and then "b" at 1.1 leave target 1.1 with both keys.
            same->attempt = attempt;  // the newest attempt names the version
            same->components.insert(attempt.component);
        }
    }
    return plan;
}

}  // namespace korvan::update
