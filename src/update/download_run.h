#pragma once
// The download step: the selected files of a device's install description
// fetched and verified into the cache on a worker, while the caller's thread
// shows its progress and may cancel it. The session runs it for both faces.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/component_row.h"
#include "update/events.h"

class CurlClient;
class DownloadJob;
class StagingFolder;

namespace korvan::update {

class DownloadRun {
public:
    // Makes the files of the selected `rows` of `device` ready (the rows
    // component_rows(device) made) and returns how many are. Each entry's
    // "local_path" is then a copy of the checked bytes in a folder of this
    // run alone, kept until the next run or the end of this object.
    // `device` and `client` belong to the worker until it returns.
    // Events::download sees the progress every 50 ms. Throws
    // TransferCancelled once cancel() was called during the run.
    int run(nlohmann::json& device, const std::vector<ComponentRow>& rows, CurlClient& client,
            const std::filesystem::path& cache_dir, const Events& events);
    // From any thread (or from Events::download): stops the run under way,
    // or the next one to start.
    void cancel();

    DownloadRun();
    ~DownloadRun();

private:
    std::mutex m_mutex;
    DownloadJob* m_job = nullptr;
    bool m_cancel_requested = false;
    std::unique_ptr<StagingFolder> m_staging;
};

}  // namespace korvan::update
