#pragma once
// Keeps the computer from sleeping or shutting down while it lives: the
// toolkit's power-resource blocker where the platform has one, and on Linux a
// logind inhibitor lock (the toolkit has none for GTK). Failing to get either
// is logged, never an error: the update goes on.
#include <memory>
#include <string>

class wxPowerResourceBlocker;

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
    int m_inhibitor_fd = -1;  // logind's lock: released when closed
};

}  // namespace korvan::app
