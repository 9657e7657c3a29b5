#pragma once
// Keeps the computer from sleeping or shutting down while it lives: the
// toolkit's power-resource blocker where the platform has one, and on Linux a
// logind inhibitor lock (host/logind_inhibitor.h; the toolkit has none for
// GTK). Failing to get either is logged, never an error: the update goes on.
#include <memory>
#include <string>

class wxPowerResourceBlocker;

namespace korvan::host {
class LogindInhibitor;
}

namespace korvan::app {

class SleepBlocker {
public:
    explicit SleepBlocker(const std::string& reason);
    ~SleepBlocker();
    SleepBlocker(const SleepBlocker&) = delete;
    SleepBlocker& operator=(const SleepBlocker&) = delete;

    // Whether any blocker holds (for the log and for tests).
    bool held() const;

private:
    std::unique_ptr<wxPowerResourceBlocker> m_toolkit;
    std::unique_ptr<host::LogindInhibitor> m_logind;  // only when the toolkit has no blocker
};

}  // namespace korvan::app
