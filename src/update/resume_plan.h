#pragma once
// Which updates `update --resume` takes up again: the attempts the journal
// found cut off, one entry per device (its USB serial and location), with
// the version its newest attempt was installing and every component cut off
// on it. The face finds each device among those connected and runs it.
#include <set>
#include <string>
#include <vector>

#include "update/update_journal.h"

namespace korvan::update {

struct ResumeEntry {
    JournalAttempt attempt;            // the newest cut-off attempt on the device
    std::set<std::string> components;  // the component keys cut off on it
};

// `interrupted` (oldest first), limited to the device `device` names (a
// location or serial; empty for every device), grouped by device in the
// order first found.
std::vector<ResumeEntry> resume_plan(const std::vector<JournalAttempt>& interrupted,
                                     const std::string& device = {});

}  // namespace korvan::update
