#pragma once
// A logind inhibitor lock that keeps a Linux system from sleeping or shutting
// down while it lives. Failing to get one is never an error: the update goes
// on, and status() says whether logind was absent or refused. Where the
// program is built without logind, logind counts as absent.
#include <string>

namespace korvan::host {

class LogindInhibitor {
public:
    enum class Status {
        held,     // the lock is held
        absent,   // no system bus, or no logind on it
        refused,  // logind answered with an error
    };

    // Asks logind on the system bus for a "block" lock on sleep and shutdown,
    // giving `reason` for the user to see.
    explicit LogindInhibitor(const std::string& reason);
    ~LogindInhibitor();
    LogindInhibitor(const LogindInhibitor&) = delete;
    LogindInhibitor& operator=(const LogindInhibitor&) = delete;

    bool held() const { return m_fd >= 0; }
    Status status() const { return m_status; }
    // Why no lock is held; empty when it is.
    const std::string& why_not() const { return m_why_not; }

private:
    int m_fd = -1;  // the lock: released when closed
    Status m_status = Status::absent;
    std::string m_why_not;
};

}  // namespace korvan::host
