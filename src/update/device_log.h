#pragma once
// How the run log names a device: the same few facts on every line about it,
// so that a maintainer reading the log of several devices updated at once
// can tell them apart and find each in the list of devices found.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/component_row.h"
#include "update/run_outcome.h"

namespace korvan::update {

// The tag at the head of a device's log lines: its USB serial and location
// ("FT5KORV1A loc:00002101"), else the host name of its network connection,
// else its model; "device #<n>" (from 1) for one without any of these.
std::string log_tag(const nlohmann::json& record, std::size_t index);

// One line for the log about a found device: its tag, model, and each
// component's installed firmware version and hardware revision.
std::string found_device_line(const nlohmann::json& record, std::size_t index);

// The components' versions after a run: for each row of the package that
// ran, the version the device reported when it was read back and the
// outcome ("stm32 1.1.0 (updated)", "fpga unknown (failed)"); for the others
// the version the row knows ("dante 4.2.0 (not selected)"). `outcome` lists
// the selected rows in row order.
std::string versions_after_run(const std::vector<ComponentRow>& rows, const RunOutcome& outcome);

}  // namespace korvan::update
