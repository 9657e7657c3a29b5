#include "update/download_run.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "transfer/download_job.h"
#include "transfer/staging_folder.h"
#include "util/scope_exit.h"

namespace korvan::update {

namespace {

constexpr std::chrono::milliseconds kLook(50);

}  // namespace

DownloadRun::DownloadRun() = default;
DownloadRun::~DownloadRun() = default;

int DownloadRun::run(nlohmann::json& device, const std::vector<ComponentRow>& rows,
                     CurlClient& client, const std::filesystem::path& cache_dir,
                     const Events& events) {
    // The rows walk the install description as the download does: row n is
    // its n-th entry.
    std::vector<bool> ticked;
    for (const ComponentRow& row : rows)
        ticked.push_back(row.selected);
    // The copies of the last run go; this run's files are copied anew.
    m_staging.reset();
    m_staging = std::make_unique<StagingFolder>(cache_dir);
    DownloadJob job(device, ticked, client, cache_dir, m_staging->path(),
                    [](const std::string& line) { SPDLOG_INFO("{}", line); });
    {
        std::lock_guard lock(m_mutex);
        m_job = &job;
        if (m_cancel_requested)
            job.cancel();
    }
    const util::ScopeExit forget([this] {
        std::lock_guard lock(m_mutex);
        m_job = nullptr;
        m_cancel_requested = false;
    });
    while (!job.wait_for(kLook))
        if (events.download)
            events.download(job.snapshot());
    const int count = job.result();
    SPDLOG_INFO("{} file(s) ready for the update", count);
    return count;
}

void DownloadRun::cancel() {
    std::lock_guard lock(m_mutex);
    m_cancel_requested = true;
    // Holding the lock keeps the job alive during this call, as run() needs it to clear the
    // pointer.
    if (m_job)
        m_job->cancel();
}

}  // namespace korvan::update
