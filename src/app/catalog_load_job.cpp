/*
 * Runs a catalog load on a worker thread while the owner polls status() and wait_for(). The
 * client's callbacks feed the status and carry the stop request, and result() joins the worker and
 * passes on its outcome.
 */
#include "app/catalog_load_job.h"

#include "catalog/repo.h"
#include "transfer/curl_client.h"

namespace korvan::app {

CatalogLoadJob::CatalogLoadJob(Repo& repo, std::shared_ptr<CurlClient> client,
                               nlohmann::json catalog, int depth)
    : m_client(std::move(client)) {
    m_client->set_request_observer([this](const std::string& url) {
        std::lock_guard lock(m_mutex);
        // Requests for A, A, B give attempts 1, 2, 1.
        m_status.attempt = url == m_status.url ? m_status.attempt + 1 : 1;
        m_status.url = url;
    });
    m_client->set_progress_handler(
        [this](const std::string&, std::uint64_t, std::uint64_t) { return !m_stop; });
    // The task keeps an exception from load() for the future. `repo` is held by reference and must
    // outlive the worker.
    std::packaged_task<void()> task([this, &repo, catalog = std::move(catalog), depth] {
        repo.load(m_client, catalog, depth, false);
    });
    m_done = task.get_future();
    m_worker = std::thread(std::move(task));
}

CatalogLoadJob::~CatalogLoadJob() {
    m_stop = true;
    if (m_worker.joinable())
        m_worker.join();
    // The callbacks capture `this`, so they are removed once the worker has ended.
    m_client->set_request_observer({});
    m_client->set_progress_handler({});
}

bool CatalogLoadJob::wait_for(std::chrono::milliseconds timeout) {
    return m_done.wait_for(timeout) == std::future_status::ready;
}

CatalogLoadJob::Status CatalogLoadJob::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

void CatalogLoadJob::result() {
    if (m_worker.joinable())
        m_worker.join();
    m_client->set_request_observer({});
    m_client->set_progress_handler({});
    // Rethrows what the load threw. It also empties the future, so neither result() nor wait_for()
    // may follow.
    m_done.get();
}

}  // namespace korvan::app
