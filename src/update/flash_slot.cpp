#include "update/flash_slot.h"

#include <cstdint>

namespace korvan::update {

void store_report(FlashSlot slot, IFlasher::State state, int progress, int current, int total,
                  bool cancellable, const std::function<void(const ProgressRecord&)>& also) {
    std::lock_guard lock(slot.mutex);
    ProgressRecord& record = slot.progress;
    record.state = state;
    record.progress = static_cast<std::uint64_t>(static_cast<std::int64_t>(progress));
    record.current = static_cast<std::uint64_t>(static_cast<std::int64_t>(current));
    record.total = static_cast<std::uint64_t>(static_cast<std::int64_t>(total));
    record.cancellable = cancellable;
    record.updated = true;
    if (also)
        also(record);
    slot.cv.notify_one();
}

bool flash_and_mark(FlashSlot slot, const std::string& file) {
    auto finish = [&slot] {
        {
            std::lock_guard lock(slot.mutex);
            slot.finished = true;
        }
        slot.cv.notify_one();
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
