#pragma once
// A private system bus for one test (dbus-daemon with a configuration of the
// test's own, listening on a socket in a temporary folder) and, on it, a
// logind of our own: it answers org.freedesktop.login1.Manager.Inhibit as
// logind does, with the write end of a pipe that is the lock. The test sees
// every request and whether the locks it handed out are still held (the
// pipe's read end reports a hang-up once every copy of the lock is closed).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvan::test {

class LogindStandIn {
public:
    enum class Mode {
        answer,    // hands out locks
        refuse,    // answers Inhibit with an access-denied error
        no_logind  // the bus runs, but nobody owns logind's name
    };
    struct Request {
        std::string what, who, why, mode;
    };

    // Throws std::runtime_error when the bus cannot be started here.
    explicit LogindStandIn(Mode mode = Mode::answer);
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    // For DBUS_SYSTEM_BUS_ADDRESS.
    std::string address() const;
    std::vector<Request> requests() const;
    // How many of the locks handed out are still held by someone.
    int held() const;
    // Waits until every lock handed out is released; false when one is
    // still held after `timeout`. (A released lock may linger a moment in
    // the bus daemon, which passed it on.)
    bool await_released(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Served;
    TempDir m_dir{"korvan-bus"};
    std::unique_ptr<Subprocess> m_daemon;
    std::unique_ptr<Served> m_served;
};

}  // namespace korvan::test
