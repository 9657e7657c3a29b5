#include "flash/dante/tftp_share.h"

#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>

#include "tftp/tftp_server.h"

TftpShare::Offer::~Offer() {
    m_share.withdraw(m_key, m_grant);
}

void TftpShare::stop(Running& running) {
    running.io->stop();
    if (running.thread.joinable())
        running.thread.join();
    // The server goes with its loop stopped: no handler of it runs any more.
    running.server.reset();
}

TftpShare::~TftpShare() {
    for (auto& [port, running] : m_servers)
        stop(running);
}

bool TftpShare::serving(uint16_t port) {
    std::lock_guard lock(m_mutex);
    return m_servers.contains(port);
}

std::unique_ptr<TftpShare::Offer> TftpShare::offer(uint16_t port,
                                                   const std::filesystem::path& image,
                                                   const boost::asio::ip::address& module) {
    std::lock_guard lock(m_mutex);
    auto it = m_servers.find(port);
    if (it == m_servers.end()) {
        Running running;
        running.io = std::make_unique<boost::asio::io_context>();
        // The modules' requests are diagnostics: they go to the run log.
        tftp::server::Settings settings;
        settings.log = [](const std::string& line) { SPDLOG_INFO("TFTP {}", line); };
        settings.transfer_ended = [fetches = running.fetches](const tftp::TransferEnd& end) {
            fetches->record(end);
        };
        running.server = std::make_shared<tftp::server>(
            *running.io, port, boost::asio::ip::address_v4::any(), std::move(settings));
        running.server->start();
        running.port = running.server->local_endpoint().port();
        SPDLOG_INFO("TFTP server for the Dante modules on UDP port {}", running.port);
        running.thread = std::thread([io = running.io.get()] {
            // Runs until the share stops it, also between two offers.
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
        it = m_servers.emplace(port, std::move(running)).first;
    }
    Running& running = it->second;
    uint64_t grant = 0;
    try {
        grant = running.server->allow(image, module);
    } catch (...) {
        if (running.offers == 0) {
            stop(running);
            m_servers.erase(it);
        }
        throw;
    }
    ++running.offers;
    SPDLOG_INFO("TFTP offers {} to {} only", image.string(), module.to_string());
    return std::unique_ptr<Offer>(new Offer(*this, port, grant, running.port, running.fetches));
}

void TftpShare::withdraw(uint16_t key, uint64_t grant) {
    std::lock_guard lock(m_mutex);
    const auto it = m_servers.find(key);
    if (it == m_servers.end())
        return;
    it->second.server->revoke(grant);
    if (--it->second.offers > 0)
        return;
    // Nothing left to fetch: the port is closed until the next offer.
    stop(it->second);
    SPDLOG_INFO("TFTP server on UDP port {} closed", it->second.port);
    m_servers.erase(it);
}
