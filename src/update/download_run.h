#pragma once
// The download step: the ticked files of a device's install description
// fetched and verified into the cache on a worker, while the caller's thread
// shows its progress and may cancel it. Both faces run it.
#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/events.h"

class CurlClient;
class DownloadJob;

namespace korvan::update {

class DownloadRun {
public:
    // Makes the ticked files of `device` ready (row n of its install
    // description ticked; missing rows unticked) and returns how many are.
    // `device` and `client` belong to the worker until it returns.
    // Events::download sees the progress every 50 ms. Throws
    // TransferCancelled once cancel() was called during the run.
    int run(nlohmann::json& device, const std::vector<bool>& ticked, CurlClient& client,
            const std::filesystem::path& cache_dir, const Events& events);
    // From any thread (or from Events::download): stops the run under way,
    // or the next one to start.
    void cancel();

private:
    std::mutex m_mutex;
    DownloadJob* m_job = nullptr;
    bool m_cancel_requested = false;
};

}  // namespace korvan::update
