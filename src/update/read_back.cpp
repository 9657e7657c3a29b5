#include "update/read_back.h"

#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "catalog/version.h"
#include "update/component_row.h"
#include "update/run_plan.h"

namespace korvan::update {

using nlohmann::json;

std::vector<ReadBackPart> read_back_parts(const json& device) {
    std::vector<ReadBackPart> parts;
    for (const auto& [key, ticked] : ticked_entries(device)) {
        const json& entry = *ticked;
        ReadBackPart part;
        part.key = key;
        part.description = json_utils::to<std::string>(
            korvan::catalog::text_in_user_language(entry.value("description", json(key))));
        part.before = reported_version(device, key);
        part.target = json_utils::to<std::string>(entry.value("version", json("")));
        const json cycle = entry.value("power_cycle", json(false));
        part.power_cycle = cycle.is_boolean() && cycle.get<bool>();
        parts.push_back(std::move(part));
    }
    return parts;
}

std::string confirm_outcomes(RunOutcome& outcome, const std::vector<ReadBackPart>& parts,
                             const json& after) {
    std::string failure;
    const bool identified = after.is_object() && after.contains("model") &&
                            after["model"].is_string() &&
                            !after["model"].get<std::string>().empty();
    for (std::size_t i = 0; i < outcome.size() && i < parts.size(); ++i) {
        const ReadBackPart& part = parts[i];
        const ComponentOutcome was = outcome.outcome(i);
        const std::string reported = identified ? reported_version(after, part.key) : "";
        const bool is_new = !reported.empty() && !part.target.empty() &&
                            version_compare(reported, part.target) == 0;
        ComponentOutcome now = was;
        std::string reason;
        switch (was) {
            case ComponentOutcome::Updated:
                if (is_new)
                    break;
                if (part.power_cycle) {
                    now = ComponentOutcome::PowerCycle;
                } else if (!identified || reported.empty()) {
                    now = ComponentOutcome::Unconfirmed;
                    reason = !identified ? "the device could not be identified after the update"
                                         : "the device reports no version of it";
                    if (failure.empty())
                        failure = "The " + part.description + " was programmed with " +
                                  part.target + ", but " + reason;
                } else {
                    now = ComponentOutcome::Failed;
                    reason = "The " + part.description +
                             (reported == part.before ? " still reports " : " reports ") +
                             reported + " after " + part.target + " was programmed";
                    if (failure.empty())
                        failure = reason;
                }
                break;
            case ComponentOutcome::Cancelled:
                // A step that could not be stopped may have finished.
                if (is_new) {
                    now = ComponentOutcome::Updated;
                    reason = "the cancel came too late: the device reports " + reported;
                }
                break;
            case ComponentOutcome::Pending:
            case ComponentOutcome::Skipped:
            case ComponentOutcome::Failed:
            case ComponentOutcome::PowerCycle:
            case ComponentOutcome::Unconfirmed:
                break;
        }
        outcome.confirm(i, now, reason.empty() ? outcome.reason(i) : reason, reported);
    }
    return failure;
}

}  // namespace korvan::update
