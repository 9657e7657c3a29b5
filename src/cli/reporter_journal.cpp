// How the command line shows what the update journal says: the history as a
// table or one JSON line per attempt, and an interrupted update as a warning.
#include <fmt/format.h>

#include "cli/reporter.h"
#include "cli/table.h"
#include "cli/text.h"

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
    line(say("An update was interrupted: {}. Run `update --resume` to install it again.",
             update::interrupted_text(event.attempt))
             .shown(),
         m_diagnostics);
}

void Reporter::show(const HistoryListed& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        for (const update::JournalAttempt& attempt : event.attempts) {
            nlohmann::json row = update::attempt_json(attempt);
            row["event"] = "attempt";
            record(row);
        }
        return;
    }
    if (event.attempts.empty()) {
        line(tr("The update journal has no attempts."));
        return;
    }
    Table table({tr("STARTED (UTC)"), tr("MODEL"), tr("SERIAL"), tr("LOCATION"), tr("COMPONENT"),
                 tr("VERSION"), tr("RESULT"), tr("TIME")});
    for (const update::JournalAttempt& a : event.attempts) {
        // An attempt that never ended has no time of its own.
        const bool ended = !a.result.empty() && a.result != "interrupted";
        table.add({a.started, or_dash(a.model), or_dash(a.serial), or_dash(a.location), a.component,
                   or_dash(a.installed) + " -> " + a.target, tr(update::shown_result(a).c_str()),
                   ended ? fmt::format("{:.1f}s", static_cast<double>(a.duration_ms) / 1000.0)
                         : std::string("-")});
    }
    for (const std::string& row : table.lines())
        line(row);
}

}  // namespace korvan::cli
