#pragma once
// Loading the catalog on a worker thread, so that start-up can show a window
// at once: which URL is being fetched and which attempt it is, and a way to
// give up on the network. Needs no window.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "update/catalog_report.h"
#include "util/background_task.h"

class CurlClient;
class Repo;
namespace catalog_trust {
class DocumentTrust;
}

namespace korvan::update {

class CatalogLoadJob {
public:
    struct Status {
        std::string url;  // the include being fetched; empty before the first
        int attempt = 0;  // 1 for its first try
    };

    // Starts repo.load(client, catalog, depth, false, trust) on a worker.
    // `repo` and `client` belong to the worker until result() returns.
    CatalogLoadJob(Repo& repo, std::shared_ptr<CurlClient> client, nlohmann::json catalog,
                   int depth, std::shared_ptr<catalog_trust::DocumentTrust> trust = nullptr);
    // Stops a load still running and waits for its worker.
    ~CatalogLoadJob();
    CatalogLoadJob(const CatalogLoadJob&) = delete;
    CatalogLoadJob& operator=(const CatalogLoadJob&) = delete;

    bool wait_for(std::chrono::milliseconds timeout);
    Status status() const;
    // Ends the transfer under way and makes no further one; result() then
    // throws TransferCancelled.
    void stop() { m_stop = true; }
    // Waits for the worker; rethrows its exception. Which documents were
    // left out and which models are left.
    CatalogReport result();

private:
    Repo& m_repo;
    std::shared_ptr<CurlClient> m_client;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    Status m_status;
    std::unique_ptr<util::BackgroundTask<void>> m_worker;
};

}  // namespace korvan::update
