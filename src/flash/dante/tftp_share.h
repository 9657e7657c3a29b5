#pragma once
// The program's one TFTP server for the Dante modules it updates: one server
// per UDP port that the catalog names, each with one event-loop thread,
// serving the folders of every image being flashed at that moment. Several
// modules (several devices updated at once) fetch from it side by side; a
// flasher offers its image's folder for as long as its module may fetch it.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "flash/dante/fetch_ledger.h"

namespace tftp {
class server;
}

class TftpShare {
public:
    // The folder of one image served; it stops being served when the offer ends.
    class Offer {
    public:
        ~Offer();
        Offer(const Offer&) = delete;
        Offer& operator=(const Offer&) = delete;
        // The UDP port the server listens on (the system's choice for port 0).
        uint16_t port() const { return m_port; }
        // How the transfers of that server ended.
        FetchLedger& fetches() const { return *m_fetches; }

    private:
        friend class TftpShare;
        Offer(std::shared_ptr<tftp::server> server, std::shared_ptr<FetchLedger> fetches,
              std::filesystem::path folder, uint16_t port)
            : m_server(std::move(server)),
              m_fetches(std::move(fetches)),
              m_folder(std::move(folder)),
              m_port(port) {}
        std::shared_ptr<tftp::server> m_server;
        std::shared_ptr<FetchLedger> m_fetches;
        std::filesystem::path m_folder;
        uint16_t m_port;
    };

    TftpShare() = default;
    // Stops every server and joins its thread.
    ~TftpShare();
    TftpShare(const TftpShare&) = delete;
    TftpShare& operator=(const TftpShare&) = delete;

    // From any thread: serves `folder` on UDP `port` (0: one the system
    // chooses, the same for every such offer), starting that port's server on
    // first use. Throws when the port cannot be bound or `folder` is not one.
    std::unique_ptr<Offer> offer(uint16_t port, const std::filesystem::path& folder);

private:
    struct Running {
        std::unique_ptr<boost::asio::io_context> io;
        std::shared_ptr<tftp::server> server;
        std::shared_ptr<FetchLedger> fetches = std::make_shared<FetchLedger>();
        std::thread thread;
        uint16_t port = 0;  // the port bound
    };

    std::mutex m_mutex;
    std::map<uint16_t, Running> m_servers;  // by the port asked for
};
