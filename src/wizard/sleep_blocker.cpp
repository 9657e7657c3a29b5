/*
 * Tries the toolkit's blocker first and asks logind only where that one is not in effect;
 * whichever holds lasts as long as the object.
 */
#include "wizard/sleep_blocker.h"

#include <spdlog/spdlog.h>
#include <wx/power.h>

#include "host/logind_inhibitor.h"
#include "wizard/wx_text.h"

namespace korvan::app {

SleepBlocker::SleepBlocker(const std::string& reason)
    : m_toolkit(std::make_unique<wxPowerResourceBlocker>(wxPOWER_RESOURCE_SYSTEM, to_wx(reason))) {
    if (!m_toolkit->IsInEffect())
        m_logind = std::make_unique<host::LogindInhibitor>(reason);
    SPDLOG_INFO("sleep and shutdown {} during the update",
                held() ? "blocked" : "could not be blocked");
}

// Defaulted here because deleting through the unique_ptrs needs both types complete.
SleepBlocker::~SleepBlocker() = default;

bool SleepBlocker::held() const {
    return m_toolkit->IsInEffect() || (m_logind && m_logind->held());
}

}  // namespace korvan::app
