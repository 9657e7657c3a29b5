#pragma once
// A recording as a maintainer reads it: one line per step (documents
// fetched, each interface's runs of transfers with their settings, the
// telnet dialogue, what TFTP served, mDNS answers, the components' phases),
// the first error on top and the ending below.
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

namespace lab_replay {

void explain(const std::vector<nlohmann::json>& lines, std::ostream& out);

}  // namespace lab_replay
