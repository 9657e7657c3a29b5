#pragma once
// The update run: every component marked for the update programmed by its
// flasher, one after the other, with the rule that a cancel or a failure ends
// the run and the components after it are skipped. The session runs it for
// both faces, on the thread that called it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "flash/flasher_factory.h"
#include "update/events.h"
#include "update/flash_slot.h"
#include "update/run_outcome.h"
#include "update/update_progress.h"
#include "util/translatable.h"

namespace korvan::update {

class ComponentRun;

// How a run took a cancel: at once, or once the step under way has ended
// because its flasher cannot stop safely. Either way nothing after it starts.
struct CancelAnswer {
    bool deferred = false;
    std::string component;  // the component whose step finishes first (when deferred)
};

// What a face says of a deferred cancel, with the component's name in place
// of {} (the window passes its translation).
inline constexpr const char* kCancelDeferredFormat =
    N_("Cancel requested: the {} step will finish first");

class FlashRun {
public:
    // Programs the entries of `device`'s install description marked "update",
    // with the variables filled into them and into its connections; each
    // component's flasher is kept in `slot` while it works and released
    // after. Throws nothing the flashers throw: a failure is an outcome, its
    // message in `error`.
    RunOutcome run(const nlohmann::json& device, const json_utils::Variables& variables,
                   FlashSlot slot, const Events& events, std::string* error = nullptr);

    // From any thread: asks the run to stop. A flasher that allows it is
    // asked to stop now; one in a step that cannot stop finishes the step
    // (its component ends updated) and the cancel waits for it. Either way
    // no further component starts.
    CancelAnswer cancel();
    // Whether a flasher is at work now.
    bool flashing() const { return m_flashing; }
    // What the flashers of later runs share with those of other runs.
    void set_services(FlasherServices services) { m_services = std::move(services); }
    // The reports of the last run: made by the flashers, and shown through
    // Events::progress (the newest overwrites one not yet taken).
    ReportTally tally() const { return {m_made, m_shown}; }

private:
    FlasherServices m_services;
    std::mutex m_mutex;
    bool m_cancel_requested = false;
    ComponentRun* m_component = nullptr;
    std::string m_component_name;
    std::atomic<bool> m_flashing{false};
    std::atomic<std::uint64_t> m_made{0};
    std::atomic<std::uint64_t> m_shown{0};
};

}  // namespace korvan::update
