#pragma once
// Identification records nobody can read: ways a lab device's controller
// answers "id" with broken JSON, for the lab programs' --lab-fault.
#include <string>
#include <vector>

#include "lab/device/cli_peer.h"

namespace korvan::lab {

// id-garbage: bytes that are no JSON at all; id-truncated: the record cut
// off halfway; id-huge: a well-formed record far larger than any device's
// (64 KiB); id-endless: a record that never ends (no closing brace, no
// prompt, ever more bytes). Each answer but the endless one ends with the
// line end and the prompt, as the device's command line always does.
const std::vector<std::string>& id_fault_names();
// The --lab-fault help for them.
const char* id_fault_help();
bool is_id_fault(const std::string& fault);
// Makes `cli` answer "id" as `fault` (one of id_fault_names()) says, from
// the record it would answer with (`record`).
void apply_id_fault(const std::string& fault, const nlohmann::json& record, CliOptions& cli);

}  // namespace korvan::lab
