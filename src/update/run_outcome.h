#pragma once
// What became of each selected component in one update run, and the rule that
// a cancel or a failure stops the run: the components after it are skipped,
// never programmed behind the user's back. Needs no window.
#include <cstddef>
#include <string>
#include <vector>

#include "update/component_row.h"

namespace korvan::update {

// What became of a component. While the run goes on, Updated means its
// flasher programmed it; once the device was read back it means the device
// reports the new version.
enum class ComponentOutcome {
    Pending,
    Updated,
    Cancelled,
    Skipped,
    Failed,
    // Programmed; the new version shows only once the device is power-cycled.
    PowerCycle,
    // Programmed, but the device could not be read back to confirm it.
    Unconfirmed,
};

// The word the summary uses for an outcome ("updated", "cancelled", ...),
// in English; the words are marked for the translation catalog.
const char* outcome_word(ComponentOutcome outcome);
// Its machine name ("updated", "power-cycle", ...) for JSON and the journal.
const char* outcome_name(ComponentOutcome outcome);

// Turns an outcome word into the text shown (the window passes its translation).
using OutcomeWords = std::string (*)(const char* word);

// The line of one component: "<description>: <word>", the word through
// `words` when given, and `reason` in parentheses where there is one.
std::string outcome_line(const std::string& description, const char* word,
                         const std::string& reason = {}, OutcomeWords words = nullptr);

// The word for a component of the package that the run did not take: the
// device already has its version, or it was simply left out (in English,
// marked for the translation catalog).
const char* left_out_word(bool already_installed);

class RunOutcome {
public:
    // The descriptions of the selected components, in the order they run.
    explicit RunOutcome(std::vector<std::string> components = {});

    // Component `index` ended with `outcome`. When it did not end Updated, or
    // the user asked to stop while it ran (`stop_requested`), every later
    // component is marked Skipped. Returns whether the run goes on.
    bool record(std::size_t index, ComponentOutcome outcome, bool stop_requested = false);

    // Marks every component still pending as skipped (the run ended early).
    void skip_pending();

    // What reading the device back made of component `index`: its outcome,
    // why (empty when it needs no words) and the version the device reported
    // then ("" when none).
    void confirm(std::size_t index, ComponentOutcome outcome, std::string reason,
                 std::string reported);
    const std::string& reason(std::size_t index) const { return m_reasons.at(index); }
    const std::string& reported(std::size_t index) const { return m_reported.at(index); }

    std::size_t size() const { return m_components.size(); }
    ComponentOutcome outcome(std::size_t index) const { return m_outcomes.at(index); }
    const std::string& component(std::size_t index) const { return m_components.at(index); }

    // True only when there was at least one component and every one was programmed.
    bool all_updated() const;
    // Every component programmed, each confirmed by the device or waiting
    // for a power cycle only.
    bool all_programmed() const;
    // Some component waits for a power cycle.
    bool needs_power_cycle() const;
    // True when a component failed.
    bool failed() const;

    // One line per component: "<description>: <outcome word>", each word
    // through `words` when given (the log keeps the English words), and
    // the reason in parentheses where there is one.
    std::string summary(OutcomeWords words = nullptr) const;
    // The line of component `index` in the summary.
    std::string line(std::size_t index, OutcomeWords words = nullptr) const;

private:
    std::vector<std::string> m_components;
    std::vector<ComponentOutcome> m_outcomes;
    std::vector<std::string> m_reasons;
    std::vector<std::string> m_reported;
};

// The ending of every component of the package, one line each in the order
// of `rows` (the package's rows, as the session keeps them): the run's line
// for each component it took, and for each other one whether the device
// already has its version or it was left out. A component of the run
// that no row names follows at the end.
std::string package_summary(const RunOutcome& outcome, const std::vector<ComponentRow>& rows,
                            OutcomeWords words = nullptr);

}  // namespace korvan::update
