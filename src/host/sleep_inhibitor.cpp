/*
 * Takes a logind lock for one run and turns its status into a log line; the object is returned
 * whatever the status, so a missing lock does not stop the caller.
 */
#include "host/sleep_inhibitor.h"

#include <spdlog/spdlog.h>

namespace korvan::host {

std::unique_ptr<LogindInhibitor> SleepInhibitor::hold(const std::string& reason) {
    auto lock = std::make_unique<LogindInhibitor>(reason);
    switch (lock->status()) {
        case LogindInhibitor::Status::held:
            SPDLOG_INFO("sleep and shutdown held off by logind during the update");
            break;
        case LogindInhibitor::Status::absent:
            // exchange() returns the old value, so when copies race on the shared flag only one
            // sees false and warns.
            if (!m_absence_told->exchange(true))
                SPDLOG_WARN(
                    "logind is not available ({}); sleep and shutdown are not held off "
                    "during updates",
                    lock->why_not());
            break;
        case LogindInhibitor::Status::refused:
            SPDLOG_WARN("logind gave no sleep inhibitor ({}); the update goes on", lock->why_not());
            break;
    }
    return lock;
}

}  // namespace korvan::host
