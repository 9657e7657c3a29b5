#include "transfer/download_job.h"

#include "transfer/curl_client.h"
#include "transfer/download.h"

DownloadJob::DownloadJob(nlohmann::json& device, std::vector<bool> ticked, CurlClient& client,
                         std::filesystem::path cache_root, std::filesystem::path staging,
                         std::function<void(const std::string&)> log)
    : m_client(client) {
    m_client.set_progress_handler(
        [this](const std::string& url, std::uint64_t done, std::uint64_t total) {
            return on_progress(url, done, total);
        });
    m_worker = std::make_unique<korvan::util::BackgroundTask<int>>(
        [this, &device, ticked = std::move(ticked), cache_root = std::move(cache_root),
         staging = std::move(staging), log = std::move(log)] {
            // Every step is also a point where a cancel takes effect.
            auto step = [&](const std::string& line) {
                if (log)
                    log(line);
                if (m_cancel)
                    throw TransferCancelled();
            };
            return download_selected_files(device, ticked, m_client, cache_root, staging, step);
        });
}

DownloadJob::~DownloadJob() {
    m_cancel = true;
    m_worker->join();
    m_client.set_progress_handler({});
}

bool DownloadJob::on_progress(const std::string& url, std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    // A new URL restarts the clock, so the rate is a mean over one fetch: 3,000,000 bytes after 2
    // s give 1,500,000. The first call has no elapsed time and reports 0 instead of dividing by
    // it.
    if (url != m_snapshot.url) {
        m_snapshot.url = url;
        m_started = now;
    }
    m_snapshot.done = done;
    m_snapshot.total = total;
    const double seconds = std::chrono::duration<double>(now - m_started).count();
    m_snapshot.bytes_per_second = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    return !m_cancel;
}

bool DownloadJob::wait_for(std::chrono::milliseconds timeout) {
    return m_worker->wait_for(timeout);
}

DownloadJob::Snapshot DownloadJob::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_snapshot;
}

int DownloadJob::result() {
    m_worker->join();
    m_client.set_progress_handler({});
    return m_worker->get();
}
