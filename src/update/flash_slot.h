#pragma once
// Where an update run keeps the flasher of the component being programmed and
// the newest report it made: the flasher, the report with its mutex and
// condition variable, and the flag that the flash thread has ended. The
// session owns them (OwnedFlashSlot); the run and each component's flash
// thread work on them through the view FlashSlot.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "flash/iflasher.h"
#include "update/update_progress.h"

namespace korvan::update {

struct FlashSlot {
    std::unique_ptr<IFlasher>& flasher;
    ProgressRecord& progress;
    std::mutex& mutex;            // guards progress and finished
    std::condition_variable& cv;  // signalled on every report and when the flash thread ends
    bool& finished;
};

// The storage of a slot.
struct OwnedFlashSlot {
    std::unique_ptr<IFlasher> flasher;
    ProgressRecord progress;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    FlashSlot view() { return {flasher, progress, mutex, cv, finished}; }
};

// The progress receiver: stores a report as the newest (the numbers
// sign-extended, as the flasher said them), hands it to `also` (may be
// empty; runs under the slot's mutex and must not throw) and signals once.
// Safe from any thread.
void store_report(FlashSlot slot, IFlasher::State state, int progress, int current, int total,
                  bool cancellable, const std::function<void(const ProgressRecord&)>& also = {});

// The flash thread's body: flashes `file` with the slot's flasher, then marks
// the thread finished whether it returned or threw.
bool flash_and_mark(FlashSlot slot, const std::string& file);

}  // namespace korvan::update
