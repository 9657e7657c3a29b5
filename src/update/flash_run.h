#pragma once
// The update run: every component marked for the update programmed by its
// flasher, in stages: the components a stage holds (those the model lets run
// together) at the same time, each on a thread of its own through its own
// connection, the stages one after the other. A cancel or a failure stops the
// run at the next safe point: the components still running stop where their
// flashers allow it and finish the step they cannot stop; no later stage
// starts. The session runs it for both faces; every event reaches the face on
// the thread that called it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "flash/flasher_factory.h"
#include "update/events.h"
#include "update/flash_slot.h"
#include "update/run_outcome.h"
#include "update/run_plan.h"
#include "update/update_progress.h"
#include "util/translatable.h"

namespace korvan::update {

class ComponentRun;

// How a run took a cancel: at once, or once the step under way has ended
// because its flasher cannot stop safely. Either way nothing after it starts.
struct CancelAnswer {
    bool deferred = false;
    // The component whose step finishes first (when deferred); several are
    // named together, joined by ", ".
    std::string component;
    // The same names one by one.
    std::vector<std::string> components;
};

// What a face says of a deferred cancel, with the component's name in place
// of {} (the window passes its translation).
inline constexpr const char* kCancelDeferredFormat =
    N_("Cancel requested: the {} step will finish first");

// A deferred cancel in words: "Cancel requested: the FPGA and Controller
// (STM32) will finish first", every name the answer gives joined as a
// list ("A, B and C"), through `translate` (the English texts without one).
std::string cancel_deferred_text(const CancelAnswer& answer,
                                 std::string (*translate)(const char* english) = nullptr);

class FlashRun {
public:
    // Programs the entries of `device`'s install description marked "update",
    // with the variables filled into them and into its connections, in the
    // stages that `parallel` (the model's "parallel" entry: groups of
    // component keys that may run together; null for one after the other)
    // allows. Each component's flasher is held while it works and released
    // after. Throws nothing the flashers throw: a failure is an outcome, the
    // first failure's message in `error`.
    RunOutcome run(const nlohmann::json& device, const json_utils::Variables& variables,
                   const nlohmann::json& parallel, const Events& events,
                   std::string* error = nullptr);

    // From any thread: asks the run to stop. A flasher that allows it is
    // asked to stop now; one in a step that cannot stop finishes the step
    // and is asked at its next report that allows it (the answer names it).
    // Either way no further stage starts.
    CancelAnswer cancel();
    // Whether a flasher is at work now.
    bool flashing() const { return m_flashing; }
    // Whether a flasher is held (only during a run).
    bool holds_flasher() const { return m_holding; }
    // What the flashers of later runs share with those of other runs.
    void set_services(FlasherServices services) { m_services = std::move(services); }
    // The reports of the last run: made by the flashers, and shown through
    // Events::progress (the newest of a component overwrites one not yet taken).
    ReportTally tally() const { return {m_made, m_shown}; }

private:
    struct Running {
        ComponentRun* run = nullptr;
        std::string name;
        bool asked = false;  // its flasher was asked to stop
        bool ended = false;  // its flash thread has ended
    };
    // Programs the components `stage` names; false when the run stops after it.
    bool run_stage(const std::vector<std::size_t>& stage,
                   const std::vector<PlannedComponent>& planned, const nlohmann::json& connections,
                   const Events& events, RunOutcome& outcome, std::string* error);
    // Under m_mutex: asks every running flasher that can stop now to stop;
    // the names of those that cannot.
    std::vector<std::string> stop_running_locked();

    FlasherServices m_services;
    std::mutex m_mutex;
    bool m_stopping = false;  // asked by a cancel or a failure
    std::vector<Running> m_running;
    std::atomic<bool> m_flashing{false};
    std::atomic<bool> m_holding{false};
    std::atomic<std::uint64_t> m_made{0};
    std::atomic<std::uint64_t> m_shown{0};
};

}  // namespace korvan::update
