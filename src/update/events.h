#pragma once
// What the update session tells its face while it works. Every callback runs
// on the thread that called the session and may be empty.
#include <cstddef>
#include <functional>
#include <string>

#include "transfer/download_job.h"
#include "update/run_outcome.h"
#include "update/update_progress.h"

namespace korvan::update {

struct Events {
    std::function<void(const DownloadJob::Snapshot& now)> download;
    std::function<void(std::size_t index, const std::string& description)> component_started;
    std::function<void(std::size_t index, const ProgressRecord& report)> progress;
    std::function<void(std::size_t index, ComponentOutcome outcome)> component_ended;
    // Why component `index` failed (what its flasher or the run said, with
    // its advice where the flasher gives one): just before its
    // component_ended with ComponentOutcome::Failed.
    std::function<void(std::size_t index, const std::string& reason)> component_failed;
    // What the flasher warns of while the component is programmed (the run
    // log has it already): the update goes on.
    std::function<void(std::size_t index, const std::string& text)> warning;
    // At least every 100 ms while a flasher works, whether or not it reported:
    // a face with an event loop of its own keeps it going here.
    std::function<void()> waiting;
};

}  // namespace korvan::update
