#include "flash/dante/tftp_share.h"

#include <spdlog/spdlog.h>

#include <boost/asio/executor_work_guard.hpp>

#include "tftp/tftp_server.h"

TftpShare::Offer::~Offer() {
    m_server->remove_folder(m_folder);
}

TftpShare::~TftpShare() {
    for (auto& [port, running] : m_servers) {
        running.io->stop();
        if (running.thread.joinable())
            running.thread.join();
        // The server goes with its loop stopped: no handler of it runs any more.
        running.server.reset();
    }
}

std::unique_ptr<TftpShare::Offer> TftpShare::offer(uint16_t port,
                                                   const std::filesystem::path& folder) {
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
            // Runs until the share stops it, also while no folder is offered.
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
        it = m_servers.emplace(port, std::move(running)).first;
    }
    it->second.server->add_folder(folder);
    return std::unique_ptr<Offer>(
        new Offer(it->second.server, it->second.fetches, folder, it->second.port));
}
