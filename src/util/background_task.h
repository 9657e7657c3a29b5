#pragma once
// One piece of work on its own thread, so that the thread that started it
// (usually the window's) stays free: it looks with wait_for() and takes the
// result, or the work's exception, with get(). The thread is joined on every
// way out.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "util/log_device.h"

namespace korvan::util {

template <typename R>
class BackgroundTask {
public:
    explicit BackgroundTask(std::function<R()> work) {
        // The work's log lines name the device the starting thread works for.
        std::packaged_task<R()> task(with_log_device(std::move(work)));
        m_result = task.get_future();
        m_thread = std::thread(std::move(task));
    }
    ~BackgroundTask() { join(); }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Whether the work has ended, waiting at most `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const {
        return m_result.wait_for(timeout) == std::future_status::ready;
    }
    // Waits for the thread; the work's result, or its exception raised again.
    R get() {
        join();
        return m_result.get();
    }
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::future<R> m_result;
    std::thread m_thread;
};

}  // namespace korvan::util
