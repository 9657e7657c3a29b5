#pragma once
// Several devices of one run written at the same time: up to `jobs` at once,
// each on a worker thread of its own, in the order given. Once cancel() was
// called no device starts any more, and each device being written is asked
// to stop where its flasher can. Both faces run several devices through it.
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "update/flash_run.h"

namespace korvan::update {

class UpdateSession;

// Calls work(k) for each k below `count` on up to `at_once` threads (at least
// one) and returns when every call has ended. `work` must not throw.
void for_each_at_once(std::size_t count, int at_once, const std::function<void(std::size_t)>& work);

class FleetRun {
public:
    // What one device being written answered a cancel.
    struct Stop {
        std::size_t index = 0;  // into the sessions given to run()
        bool flashing = false;  // a flasher was at work (else a download stopped)
        CancelAnswer answer;
    };

    // Calls write(k) for each k of `sessions`, at most `jobs` at a time (at
    // least one), and returns when every one has ended. A device whose turn
    // comes after a cancel gets not_started(k) instead. Neither callback may
    // throw.
    void run(const std::vector<UpdateSession*>& sessions, int jobs,
             const std::function<void(std::size_t)>& write,
             const std::function<void(std::size_t)>& not_started);
    // From any thread: no device starts any more (also when run() has not
    // begun yet); those being written are asked to stop, each answering.
    std::vector<Stop> cancel();
    // Whether run() is under way.
    bool running() const;

private:
    mutable std::mutex m_mutex;
    bool m_running = false;
    bool m_cancelled = false;
    std::vector<std::pair<std::size_t, UpdateSession*>> m_writing;
};

}  // namespace korvan::update
