#pragma once
// Holds off sleep and shutdown for each update run, through logind's
// inhibitor lock (logind_inhibitor.h). One per update session: where logind
// is absent it says so once in the log, not at every run, and the run goes
// on all the same. Copies share that: the sessions of several devices
// updated at once say it once between them.
#include <atomic>
#include <memory>
#include <string>

#include "host/logind_inhibitor.h"

namespace korvan::host {

class SleepInhibitor {
public:
    // The lock for one run, held while the result lives; it may hold nothing
    // (the log says why).
    std::unique_ptr<LogindInhibitor> hold(const std::string& reason);

private:
    std::shared_ptr<std::atomic<bool>> m_absence_told = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace korvan::host
