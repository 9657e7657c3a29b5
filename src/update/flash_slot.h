#pragma once
// Where an update run keeps the flashers of the components being programmed
// and the newest report each made: per component its flasher, its report and
// the flag that its flash thread has ended, under one mutex and one condition
// variable for all the components that run at the same time, so that the
// thread that runs them wakes for whichever reports or ends first. The run
// owns them (SlotGroup); each component's flash thread works on its own
// through the view FlashSlot.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flash/iflasher.h"
#include "update/update_progress.h"

namespace korvan::update {

struct FlashSlot {
    std::unique_ptr<IFlasher>& flasher;
    ProgressRecord& progress;
    std::mutex& mutex;            // guards progress and finished
    std::condition_variable& cv;  // signalled when the flash thread ends, and on a report
                                  // while `report_wanted`
    bool& finished;
    const bool& report_wanted;  // someone waits for reports (guarded by mutex)
};

// The storage of the slots of components that run together.
class SlotGroup {
public:
    explicit SlotGroup(std::size_t count) : m_slots(count) {}
    SlotGroup(const SlotGroup&) = delete;
    SlotGroup& operator=(const SlotGroup&) = delete;

    std::size_t size() const { return m_slots.size(); }
    FlashSlot slot(std::size_t index);
    // Waits at most `timeout` until a slot whose `watched` entry is true has
    // its flash thread ended or (with `reports`) a report not yet taken.
    void wait(std::chrono::milliseconds timeout, const std::vector<bool>& watched,
              bool reports = true);

private:
    struct Storage {
        std::unique_ptr<IFlasher> flasher;
        ProgressRecord progress;
        bool finished = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // A flasher's report wakes the run only while it waits for one: a fast
    // flasher costs the run no wake-up between its rounds.
    bool m_report_wanted = false;
    std::vector<Storage> m_slots;
};

// The progress receiver: stores a report as the newest (the numbers
// sign-extended, as the flasher said them), hands it to `also` (may be
// empty; runs under the slot's mutex and must not throw) and signals once
// where a report is waited for.
// Safe from any thread.
void store_report(FlashSlot slot, IFlasher::State state, int progress, int current, int total,
                  bool cancellable, const std::function<void(const ProgressRecord&)>& also = {});

// The flash thread's body: flashes `file` with the slot's flasher, then marks
// the thread finished whether it returned or threw.
bool flash_and_mark(FlashSlot slot, const std::string& file);

}  // namespace korvan::update
