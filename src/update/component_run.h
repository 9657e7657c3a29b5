#pragma once
// One component programmed by the flasher in a slot, on a thread of its own,
// while the thread that started it takes the flasher's reports one at a
// time. The flash thread is joined and the receiver detached on every path
// out; the flasher stays in the slot for its owner to release.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "update/flash_slot.h"
#include "update/update_progress.h"

namespace korvan::update {

class ComponentRun {
public:
    // Starts programming `local_path` with the flasher in `slot` (it must
    // hold one). `on_report` (may be empty) sees every report on the flash
    // thread as it is made and must not throw.
    ComponentRun(FlashSlot slot, std::string local_path,
                 std::function<void(const ProgressRecord&)> on_report = {});
    // Asks a flasher still working to stop and waits for its thread.
    ~ComponentRun();
    ComponentRun(const ComponentRun&) = delete;
    ComponentRun& operator=(const ComponentRun&) = delete;

    // The newest report not yet taken, waiting at most `timeout` (a report
    // wakes it early only while its slot group waits for reports); none when
    // the flasher said nothing new or has finished.
    std::optional<ProgressRecord> next_report(std::chrono::milliseconds timeout);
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
    void join();

    FlashSlot m_slot;
    std::future<bool> m_done;
    std::thread m_thread;
};

}  // namespace korvan::update
