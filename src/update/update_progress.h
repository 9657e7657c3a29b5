#pragma once
// The window-free arithmetic and texts of the update run: the progress record
// that the flash thread hands to the interface thread, the state labels, the
// status line and the gauge position.
#include <chrono>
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

// Whether `report` counts bytes: a phase that moves them (downloading,
// erasing, programming, verifying, reading) with a known total. Its percent
// is then the share of those bytes; the component's weighted progress
// (`progress`) moves only the gauge. Other phases (initializing, checking,
// done, cancelled, waiting) show no bytes, no percent and no rate.
bool counts_bytes(const ProgressRecord& report);

// The phase's percent of its bytes (0 to 100), for a report that counts them.
std::uint64_t phase_percent(const ProgressRecord& report);

// The status line for `report`: "<label> <seconds>s" while waiting (classic
// digits); "<label> <percent>% (<current> of <total> bytes)" for a phase that
// counts bytes, the percent being of those bytes and the counts grouped as
// `locale` groups digits; the label alone otherwise. Throws
// std::out_of_range for a state without a label.
// The status line's forms, as format texts (the window passes them
// translated): label and seconds; label, percent, current and total.
struct StatusFormats {
    std::string waiting = N_("{} {}s");
    std::string counts = N_("{} {:>3}% ({:L} of {:L} bytes)");
    // Beside a gauge: label, current and total of the phase, and the
    // gauge's own percent.
    std::string gauge_counts = N_("{} {:L} of {:L} bytes, {}% in all");
};

std::string progress_status_text(const StateLabels& labels, const ProgressRecord& report,
                                 const std::locale& locale, const StatusFormats& formats = {});

// The status line beside a gauge that stands at `gauge` (0 to 1000): the
// phase with the bytes it has moved and the gauge's figure, never the
// phase's own percent, which would give a second number for the bar
// ("Erasing... 983040 of 1048576 bytes, 5% in all"). Waiting and phases
// without bytes read as in progress_status_text. Throws std::out_of_range
// for a state without a label.
std::string gauge_status_text(const StateLabels& labels, const ProgressRecord& report,
                              std::uint64_t gauge, const std::locale& locale,
                              const StatusFormats& formats = {});

// The rate of a component's phase and the time it has left, measured from the
// reports the face takes: known once the phase has moved bytes for a while,
// never for a phase that counts none. One per component being shown.
class PhaseRate {
public:
    using Clock = std::chrono::steady_clock;
    // How long a phase must run before its rate is told.
    static constexpr std::chrono::milliseconds kSettle{500};

    // Takes `report`, made at `now`; a new state starts a new phase.
    void take(const ProgressRecord& report, Clock::time_point now);
    // Bytes per second of the phase, once known.
    std::optional<double> bytes_per_second() const;
    // Whole seconds left at that rate, once it is known.
    std::optional<std::uint64_t> seconds_left() const;

private:
    std::optional<IFlasher::State> m_state;
    Clock::time_point m_start;
    Clock::time_point m_now;
    std::uint64_t m_start_bytes = 0;
    ProgressRecord m_last;
};

// What a face redraws of one component's line (its status text and gauge):
// a new phase at once, otherwise at most once per interval, and nothing
// that did not change. What is held back is drawn once it is due.
class LinePacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};

    // The line should now show `text` and `value`; true when it is to be
    // drawn at once (then call drawn()).
    bool take(const std::string& text, int value, bool new_phase, Clock::time_point now);
    // Whether something taken but not drawn is due at `now`.
    bool due(Clock::time_point now) const;
    void drawn(Clock::time_point now);
    const std::string& text() const { return m_text; }
    int value() const { return m_value; }

private:
    bool changed() const { return m_text != m_drawn_text || m_value != m_drawn_value; }

    std::string m_text;
    int m_value = -1;
    std::string m_drawn_text;
    int m_drawn_value = -1;
    std::optional<Clock::time_point> m_drawn_at;
};

// The gauge's share of one entry out of the 1000 steps of the whole run
// (0 when there are more than 1000 entries; the whole gauge for 0 entries).
std::uint64_t gauge_share(std::uint64_t file_count);

// The gauge position for an entry's progress in thousandths: the entry's
// share scaled onto its slice above `base`, never beyond 1000.
std::uint64_t gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base);

}  // namespace korvan::update
