/*
 * Runs the catalog load on a worker and lets the owner watch or stop it. The client's two
 * callbacks are the link: one records the URL and attempt under m_mutex, the other reads m_stop.
 * Both capture this, so they are installed before the worker starts and removed once it has been
 * joined.
 */
#include "update/catalog_load_job.h"

#include "catalog/document_trust.h"
#include "catalog/repo.h"
#include "transfer/curl_client.h"

namespace korvan::update {

CatalogLoadJob::CatalogLoadJob(Repo& repo, std::shared_ptr<CurlClient> client,
                               nlohmann::json catalog, int depth,
                               std::shared_ptr<catalog_trust::DocumentTrust> trust)
    : m_repo(repo), m_client(std::move(client)) {
    m_client->set_request_observer([this](const std::string& url) {
        std::lock_guard lock(m_mutex);
        // Compared before the URL is overwritten: requests for A, A, B count as 1, 2, 1.
        m_status.attempt = url == m_status.url ? m_status.attempt + 1 : 1;
        m_status.url = url;
    });
    m_client->set_progress_handler(
        [this](const std::string&, std::uint64_t, std::uint64_t) { return !m_stop; });
    m_worker = std::make_unique<util::BackgroundTask<void>>(
        [this, catalog = std::move(catalog), depth, trust = std::move(trust)] {
            m_repo.load(m_client, catalog, depth, false, trust);
        });
}

CatalogLoadJob::~CatalogLoadJob() {
    // Must come before the join, which would otherwise wait for the whole load.
    m_stop = true;
    m_worker->join();
    m_client->set_request_observer({});
    m_client->set_progress_handler({});
}

bool CatalogLoadJob::wait_for(std::chrono::milliseconds timeout) {
    return m_worker->wait_for(timeout);
}

CatalogLoadJob::Status CatalogLoadJob::status() const {
    std::lock_guard lock(m_mutex);
    return m_status;
}

CatalogReport CatalogLoadJob::result() {
    m_worker->join();
    m_client->set_request_observer({});
    m_client->set_progress_handler({});
    // Rethrows a failed load only after the callbacks are gone, so the client keeps no pointer to
    // this job.
    m_worker->get();
    CatalogReport report = catalog_report(m_repo);
    log_catalog_report(report);
    return report;
}

}  // namespace korvan::update
