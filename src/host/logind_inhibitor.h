#pragma once
// A logind inhibitor lock that keeps a Linux system from sleeping or shutting
// down while it lives. Failing to get one is logged, never an error: the
// update goes on. Where the program is built without logind, it never holds.
#include <string>

namespace korvan::host {

class LogindInhibitor {
public:
    // Asks logind on the system bus for a "block" lock on sleep and shutdown,
    // giving `reason` for the user to see.
    explicit LogindInhibitor(const std::string& reason);
    ~LogindInhibitor();
    LogindInhibitor(const LogindInhibitor&) = delete;
    LogindInhibitor& operator=(const LogindInhibitor&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;  // the lock: released when closed
};

}  // namespace korvan::host
