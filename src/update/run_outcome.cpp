/*
 * Holds the state of one run as parallel vectors with a slot per component, and words it for
 * people and machines. While the run goes on, record sets outcomes and decides whether it
 * continues; afterwards confirm overwrites them with what the read-back found. The queries and the
 * text functions only read these slots, so their answers can change between the two phases.
 */
#include "update/run_outcome.h"

#include <algorithm>

#include "util/translatable.h"

namespace korvan::update {

const char* outcome_word(ComponentOutcome outcome) {
    switch (outcome) {
        case ComponentOutcome::Pending:
            return N_("not started");
        case ComponentOutcome::Updated:
            return N_("updated");
        case ComponentOutcome::Cancelled:
            return N_("cancelled");
        case ComponentOutcome::Skipped:
            return N_("skipped");
        case ComponentOutcome::Failed:
            return N_("failed");
        case ComponentOutcome::PowerCycle:
            return N_("programmed; power-cycle the device");
        case ComponentOutcome::Unconfirmed:
            return N_("programmed, not confirmed by the device");
    }
    // Reached only for a value that is none of the enumerators, such as one cast from a number.
    return N_("unknown");
}

std::string outcome_line(const std::string& description, const char* word,
                         const std::string& reason, OutcomeWords words) {
    std::string text = description + ": " + (words ? words(word) : std::string(word));
    if (!reason.empty())
        text += " (" + reason + ")";
    return text;
}

const char* left_out_word(bool already_installed) {
    return already_installed ? N_("already installed") : N_("left out");
}

const char* outcome_name(ComponentOutcome outcome) {
    switch (outcome) {
        case ComponentOutcome::Pending:
            return "not-started";
        case ComponentOutcome::Updated:
            return "updated";
        case ComponentOutcome::Cancelled:
            return "cancelled";
        case ComponentOutcome::Skipped:
            return "skipped";
        case ComponentOutcome::Failed:
            return "failed";
        case ComponentOutcome::PowerCycle:
            return "power-cycle";
        case ComponentOutcome::Unconfirmed:
            return "unconfirmed";
    }
    return "unknown";
}

// Members are initialised in the order the class declares them, so m_components has taken over the
// list before its size is read for the other three. Declaring it after them would break this.
RunOutcome::RunOutcome(std::vector<std::string> components)
    : m_components(std::move(components)),
      m_outcomes(m_components.size(), ComponentOutcome::Pending),
      m_reasons(m_components.size()),
      m_reported(m_components.size()) {}

// An index out of range throws before anything is changed. Components of one stage may end in any
// order, because the outcome is set whatever the slot held before.
bool RunOutcome::record(std::size_t index, ComponentOutcome outcome, bool stop_requested) {
    m_outcomes.at(index) = outcome;
    // Only Updated lets the run go on. A component that finished well while a stop was requested
    // keeps Updated, but the run ends after it.
    if (outcome == ComponentOutcome::Updated && !stop_requested)
        return true;
    // Only later slots still Pending change: with Pending, Updated, Pending, recording Failed for
    // index 0 gives Failed, Updated, Skipped.
    for (std::size_t later = index + 1; later < m_outcomes.size(); ++later)
        if (m_outcomes[later] == ComponentOutcome::Pending)
            m_outcomes[later] = ComponentOutcome::Skipped;
    return false;
}

void RunOutcome::skip_pending() {
    std::replace(m_outcomes.begin(), m_outcomes.end(), ComponentOutcome::Pending,
                 ComponentOutcome::Skipped);
}

// Unlike record, this touches a single slot and never skips the later ones, so components can be
// confirmed one by one.
void RunOutcome::confirm(std::size_t index, ComponentOutcome outcome, std::string reason,
                         std::string reported) {
    m_outcomes.at(index) = outcome;
    m_reasons.at(index) = std::move(reason);
    m_reported.at(index) = std::move(reported);
}

bool RunOutcome::all_programmed() const {
    // all_of is true for an empty range, so the empty check keeps a run without components from
    // counting as programmed.
    return !m_outcomes.empty() &&
           std::all_of(m_outcomes.begin(), m_outcomes.end(), [](ComponentOutcome o) {
               return o == ComponentOutcome::Updated || o == ComponentOutcome::PowerCycle;
           });
}

bool RunOutcome::needs_power_cycle() const {
    return std::find(m_outcomes.begin(), m_outcomes.end(), ComponentOutcome::PowerCycle) !=
           m_outcomes.end();
}

bool RunOutcome::all_updated() const {
    return !m_outcomes.empty() &&
           std::all_of(m_outcomes.begin(), m_outcomes.end(),
                       [](ComponentOutcome o) { return o == ComponentOutcome::Updated; });
}

bool RunOutcome::failed() const {
    return std::find(m_outcomes.begin(), m_outcomes.end(), ComponentOutcome::Failed) !=
           m_outcomes.end();
}

std::string RunOutcome::line(std::size_t index, OutcomeWords words) const {
    return outcome_line(m_components.at(index), outcome_word(m_outcomes.at(index)),
                        m_reasons.at(index), words);
}

std::string RunOutcome::summary(OutcomeWords words) const {
    std::string text;
    for (std::size_t i = 0; i < m_components.size(); ++i)
        text += (text.empty() ? "" : "\n") + line(i, words);
    return text;
}

std::string package_summary(const RunOutcome& outcome, const std::vector<ComponentRow>& rows,
                            OutcomeWords words) {
    std::string text;
    auto add = [&text](const std::string& line) { text += (text.empty() ? "" : "\n") + line; };
    // The run took the selected rows in this same order: each of its
    // components is the next row of that name.
    std::size_t next = 0;
    for (const ComponentRow& row : rows) {
        // `next` moves only on a match, which relies on the run keeping the order of the rows.
        // With rows FPGA, Boot, App and a run of FPGA, App, Boot does not match App and gets the
        // left-out wording, then App takes its run line.
        if (next < outcome.size() && outcome.component(next) == row.description)
            add(outcome.line(next++, words));
        else
            add(outcome_line(row.description, left_out_word(already_installed(row)), {}, words));
    }
    for (; next < outcome.size(); ++next)
        add(outcome.line(next, words));
    return text;
}

}  // namespace korvan::update
