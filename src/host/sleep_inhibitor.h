#pragma once
// Holds off sleep and shutdown for each update run, through logind's
// inhibitor lock (logind_inhibitor.h). One per update session: where logind
// is absent it says so once in the log, not at every run, and the run goes
// on all the same.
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
    bool m_absence_told = false;
};

}  // namespace korvan::host
