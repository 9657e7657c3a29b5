#pragma once
// The window-free arithmetic and texts of the update run: the progress record
// that the flash thread hands to the interface thread, the state labels, the
// status line and the gauge position.
#include <cstdint>
#include <locale>
#include <map>
#include <optional>
#include <string>

#include "flash/iflasher.h"
#include "util/translatable.h"

namespace korvan::update {

// The last progress report of a flasher, copied whole under the run's mutex.
struct ProgressRecord {
    IFlasher::State state = IFlasher::State::Initializing;
    std::uint64_t progress = 0;  // thousandths, or seconds left while Waiting
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    bool cancellable = true;
    bool updated = false;
};

// How many reports the flashers of a run made, and how many of them the face
// got to show (the newest overwrites one not yet taken).
struct ReportTally {
    std::uint64_t made = 0;   // reports of the whole run
    std::uint64_t shown = 0;  // of those, the ones the interface showed
};

using StateLabels = std::map<IFlasher::State, std::string>;

// The label of every state a flasher reports ("Initializing..." to "CANCELLED."):
// IFlasher::state_label of each, in English.
StateLabels state_labels();

// The status line for `report`: "<label> <seconds>s" while waiting (classic
// digits), otherwise "<label> <percent>% (<current> of <total> bytes)" with the
// byte counts grouped as `locale` groups digits. A report without a total
// (nothing to count yet) shows 0 %. Throws std::out_of_range for a state
// without a label.
// The status line's two forms, as format texts (the window passes them
// translated): label and seconds; label, percent, current and total.
struct StatusFormats {
    std::string waiting = N_("{} {}s");
    std::string counts = N_("{} {:>3}% ({:L} of {:L} bytes)");
};

std::string progress_status_text(const StateLabels& labels, const ProgressRecord& report,
                                 const std::locale& locale, const StatusFormats& formats = {});

// The gauge's share of one entry out of the 1000 steps of the whole run
// (0 when there are more than 1000 entries; the whole gauge for 0 entries).
std::uint64_t gauge_share(std::uint64_t file_count);

// The gauge position for an entry's progress in thousandths: the entry's
// share scaled onto its slice above `base`, never beyond 1000.
std::uint64_t gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base);

}  // namespace korvan::update
