// How the command line shows what the update journal says: the history as a
// table or one JSON line per attempt, and an interrupted update as a warning.
#include <fmt/format.h>

#include "cli/reporter.h"

namespace korvan::cli {

namespace {

// Stands in for an empty field, so that each such column of the history table still shows
// something.
std::string or_dash(const std::string& text) {
    return text.empty() ? std::string("-") : text;
}

}  // namespace

void Reporter::show(const InterruptedFound& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        nlohmann::json record_value = update::attempt_json(event.attempt);
        record_value["event"] = "interrupted";
        record(record_value);
        return;
    }
    // The warning goes to the diagnostics stream, which the constructor sets to the output stream
    // when none is given.
    line("An update was interrupted: " + update::interrupted_text(event.attempt) +
             ". Run `update --resume` to install it again.",
         m_diagnostics);
}

void Reporter::show(const HistoryListed& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        // An empty history writes no JSON line at all, while the text styles below say so in
        // words.
        for (const update::JournalAttempt& attempt : event.attempts) {
            nlohmann::json row = update::attempt_json(attempt);
            row["event"] = "attempt";
            record(row);
        }
        return;
    }
    if (event.attempts.empty()) {
        line("The update journal has no attempts.");
        return;
    }
    // The widths must stay equal to those of the row format below. They are minimums: a longer
    // text is not cut but pushes the rest of its row to the right.
    line(fmt::format("{:<20}  {:<16}  {:<12}  {:<14}  {:<8}  {:<17}  {:<11}  {}", "STARTED (UTC)",
                     "MODEL", "SERIAL", "LOCATION", "COMPONENT", "VERSION", "RESULT", "TIME"));
    // An attempt with no installed version, the target 1.4.0 and 12345 ms shows "- -> 1.4.0" and
    // "12.3s".
    for (const update::JournalAttempt& a : event.attempts)
        line(fmt::format("{:<20}  {:<16}  {:<12}  {:<14}  {:<8}  {:<17}  {:<11}  {:.1f}s",
                         a.started, or_dash(a.model), or_dash(a.serial), or_dash(a.location),
                         a.component, or_dash(a.installed) + " -> " + a.target,
                         update::shown_result(a), static_cast<double>(a.duration_ms) / 1000.0));
}

}  // namespace korvan::cli
