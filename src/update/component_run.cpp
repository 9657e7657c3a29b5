#include "update/component_run.h"

#include "util/log_device.h"

namespace korvan::update {

ComponentRun::ComponentRun(FlashSlot slot, std::string local_path,
                           std::function<void(const ProgressRecord&)> on_report)
    : m_slot(slot) {
    {
        std::lock_guard lock(m_slot.mutex);
        m_slot.finished = false;
        // A report left over from the previous component belongs to it.
        m_slot.progress = ProgressRecord();
    }
    m_slot.flasher->set_progress_callback(
        [slot, on_report = std::move(on_report)](IFlasher::State state, int progress, int current,
                                                 int total, bool cancellable) {
            store_report(slot, state, progress, current, total, cancellable, on_report);
        });
    // The flash thread's log lines name the device its run is for.
    std::packaged_task<bool()> task(util::with_log_device(
        [slot, path = std::move(local_path)] { return flash_and_mark(slot, path); }));
    m_done = task.get_future();
    m_thread = std::thread(std::move(task));
}

ComponentRun::~ComponentRun() {
    // A thread already joined by result() needs no cancel.
    if (m_thread.joinable())
        m_slot.flasher->cancel();
    join();
}

void ComponentRun::join() {
    if (m_thread.joinable())
        m_thread.join();
    m_slot.flasher->set_progress_callback();
}

std::optional<ProgressRecord> ComponentRun::next_report(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_slot.mutex);
    m_slot.cv.wait_for(lock, timeout,
                       [this] { return m_slot.finished || m_slot.progress.updated; });
    // Tested before anything else, so a last report still untaken is delivered even after the
    // flasher has finished.
    if (!m_slot.progress.updated)
        return std::nullopt;
    m_slot.progress.updated = false;
    return m_slot.progress;
}

bool ComponentRun::finished() {
    std::lock_guard lock(m_slot.mutex);
    return m_slot.finished;
}

bool ComponentRun::cancellable() {
    std::lock_guard lock(m_slot.mutex);
    return m_slot.progress.cancellable;
}

void ComponentRun::cancel() {
    m_slot.flasher->cancel();
}

bool ComponentRun::result() {
    join();
    // A future gives its value once, so this may be called only once.
    return m_done.get();
}

}  // namespace korvan::update
