#pragma once
// The firmware download on a worker thread, so that a window stays alive
// while it runs: the window looks at snapshot() now and then and may cancel().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/background_task.h"

class CurlClient;

class DownloadJob {
public:
    // What the worker is doing: the URL being fetched (empty between
    // fetches), bytes received and expected (0 when unknown), and the mean
    // rate of this fetch so far.
    struct Snapshot {
        std::string url;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        double bytes_per_second = 0;
    };

    // Starts download_selected_files(device, ticked, client, cache_root, staging, log)
    // on a worker. `device` and `client` belong to the worker until result()
    // returns; `log` is called on the worker.
    DownloadJob(nlohmann::json& device, std::vector<bool> ticked, CurlClient& client,
                std::filesystem::path cache_root, std::filesystem::path staging,
                std::function<void(const std::string&)> log = {});
    // Cancels a job still running and waits for its worker.
    ~DownloadJob();
    DownloadJob(const DownloadJob&) = delete;
    DownloadJob& operator=(const DownloadJob&) = delete;

    // Whether the worker has finished, waiting at most `timeout`.
    bool wait_for(std::chrono::milliseconds timeout);
    Snapshot snapshot() const;
    // Stops the fetch under way and every later step; result() then throws
    // TransferCancelled.
    void cancel() { m_cancel = true; }
    // Waits for the worker: the number of files ready, or its exception.
    int result();

private:
    bool on_progress(const std::string& url, std::uint64_t done, std::uint64_t total);

    CurlClient& m_client;
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_mutex;
    Snapshot m_snapshot;
    std::chrono::steady_clock::time_point m_started;
    std::unique_ptr<korvan::util::BackgroundTask<int>> m_worker;
};
