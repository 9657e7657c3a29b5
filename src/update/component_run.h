#pragma once
// One component programmed by its flasher on a thread of its own, while the
// thread that started it takes the flasher's reports one at a time. The
// flasher and its thread are released on every path out.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/update_progress.h"
#include "flash/iflasher.h"

namespace korvan::update {

class ComponentRun {
public:
    // Starts programming `local_path` with `flasher`. `on_report` (may be
    // empty) sees every report on the flash thread as it is made and must not throw.
    ComponentRun(std::unique_ptr<IFlasher> flasher, std::string local_path,
                 std::function<void(const app::ProgressRecord&)> on_report = {});
    // Asks a flasher still working to stop and waits for its thread.
    ~ComponentRun();
    ComponentRun(const ComponentRun&) = delete;
    ComponentRun& operator=(const ComponentRun&) = delete;

    // The newest report not yet taken, waiting at most `timeout`; none when
    // the flasher said nothing new or has finished.
    std::optional<app::ProgressRecord> next_report(std::chrono::milliseconds timeout);
    // The flash thread has ended.
    bool finished();
    // Whether the flasher's last report allows a cancel (true before any report).
    bool cancellable();
    // Asks the flasher to stop; it decides where it looks at the request.
    void cancel();
    // Waits for the flash thread: true when programmed, false when cancelled;
    // the flasher's exception is thrown here.
    bool result();

private:
    std::unique_ptr<IFlasher> m_flasher;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    app::ProgressRecord m_report;
    bool m_finished = false;
    std::future<bool> m_done;
    std::thread m_thread;
};

}  // namespace korvan::update
