/*
 * Passes reports and end flags from flash threads to the thread that runs them. Each flash thread
 * writes through a FlashSlot, whose references lead into the SlotGroup, so the group must outlive
 * its slots. The running thread sleeps in wait on the shared mutex and condition variable until a
 * watched slot has news.
 */
#include "update/flash_slot.h"

#include <cstdint>

#include "util/scope_exit.h"

namespace korvan::update {

FlashSlot SlotGroup::slot(std::size_t index) {
    Storage& storage = m_slots.at(index);
    return {storage.flasher, storage.progress, m_mutex, m_cv, storage.finished, m_report_wanted};
}

void SlotGroup::wait(std::chrono::milliseconds timeout, const std::vector<bool>& watched,
                     bool reports) {
    std::unique_lock lock(m_mutex);
    // Set with the mutex held: a report stored later sees the flag and signals, and one stored
    // earlier is found by the predicate's first check.
    m_report_wanted = reports;
    // Declared after the lock and so destroyed before it, which clears the flag while the mutex is
    // still held.
    const util::ScopeExit done([this] { m_report_wanted = false; });
    m_cv.wait_for(lock, timeout, [&] {
        for (std::size_t i = 0; i < m_slots.size() && i < watched.size(); ++i)
            if (watched[i] && ((reports && m_slots[i].progress.updated) || m_slots[i].finished))
                return true;
        return false;
    });
}

void store_report(FlashSlot slot, IFlasher::State state, int progress, int current, int total,
                  bool cancellable, const std::function<void(const ProgressRecord&)>& also) {
    std::lock_guard lock(slot.mutex);
    ProgressRecord& record = slot.progress;
    record.state = state;
    // A progress of -1 is stored as the 64-bit value with all bits set.
    record.progress = static_cast<std::uint64_t>(static_cast<std::int64_t>(progress));
    record.current = static_cast<std::uint64_t>(static_cast<std::int64_t>(current));
    record.total = static_cast<std::uint64_t>(static_cast<std::int64_t>(total));
    record.cancellable = cancellable;
    record.updated = true;
    if (also)
        also(record);
    if (slot.report_wanted)
        slot.cv.notify_all();
}

bool flash_and_mark(FlashSlot slot, const std::string& file) {
    auto finish = [&slot] {
        {
            std::lock_guard lock(slot.mutex);
            slot.finished = true;
        }
        slot.cv.notify_all();
    };
    try {
        const bool programmed = slot.flasher->flash(file);
        finish();
        return programmed;
    } catch (...) {
        finish();
        throw;
    }
}

}  // namespace korvan::update
