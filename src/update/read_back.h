#pragma once
// What each component of a run came to, taken from what the device reports
// once the run is over: a component is updated only when the device reports
// the version that was programmed. A component whose version did not change
// after programming failed; one whose step was cancelled but which reports
// the new version was updated all the same. A catalog entry with
// "power_cycle": true shows its new version only after a power cycle: it is
// then "programmed; power-cycle the device" until a later discovery sees it.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/run_outcome.h"

namespace korvan::update {

// One component of the run as the read-back needs it.
struct ReadBackPart {
    std::string key;           // the component key
    std::string description;   // its name ("FPGA")
    std::string before;        // what the device reported before the run ("" when nothing)
    std::string target;        // the version programmed
    bool power_cycle = false;  // the new version shows after a power cycle only
};

// The parts of `device`'s install description marked "update", in the run's
// order (as selected_components gives them), with what `device` reports.
std::vector<ReadBackPart> read_back_parts(const nlohmann::json& device);

// Sets each component's outcome from `after`, the device as it identified
// itself again (null: it could not be identified). Returns the first failure
// the read-back found ("The FPGA still reports 1.0.0 after 1.1.0 was
// programmed"), empty when it found none.
std::string confirm_outcomes(RunOutcome& outcome, const std::vector<ReadBackPart>& parts,
                             const nlohmann::json& after);

}  // namespace korvan::update
