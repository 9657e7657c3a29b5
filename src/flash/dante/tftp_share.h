#pragma once
// The program's TFTP server for the Dante modules it updates: one server per
// UDP port that the catalog names, each with one event-loop thread. A flasher
// offers its image to its module's address for as long as the module may
// fetch it; the server hands that file to that host only, and its socket is
// closed as soon as no offer on its port is left. Several modules (several
// devices updated at once) fetch from one port side by side.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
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
    // One image offered to one host; withdrawn when the offer is destroyed.
    // The share must outlive its offers.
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
        Offer(TftpShare& share, uint16_t key, uint64_t grant, uint16_t port,
              std::shared_ptr<FetchLedger> fetches)
            : m_share(share),
              m_key(key),
              m_grant(grant),
              m_port(port),
              m_fetches(std::move(fetches)) {}
        TftpShare& m_share;
        uint16_t m_key;  // the port asked for
        uint64_t m_grant;
        uint16_t m_port;
        // Kept by the offer: the server's ledger may go with its last offer.
        std::shared_ptr<FetchLedger> m_fetches;
    };

    TftpShare() = default;
    // Stops every server and joins its thread.
    ~TftpShare();
    TftpShare(const TftpShare&) = delete;
    TftpShare& operator=(const TftpShare&) = delete;

    // From any thread: lets `module` fetch `image` on UDP `port` (0: one the
    // system chooses, the same for offers that overlap in time), starting that
    // port's server on first use. Throws when the port cannot be bound or
    // `image` is not a file.
    std::unique_ptr<Offer> offer(uint16_t port, const std::filesystem::path& image,
                                 const boost::asio::ip::address& module);

    // Whether a server listens on the port asked for (for diagnostics and tests).
    bool serving(uint16_t port);

private:
    struct Running {
        std::unique_ptr<boost::asio::io_context> io;
        std::shared_ptr<tftp::server> server;
        std::shared_ptr<FetchLedger> fetches = std::make_shared<FetchLedger>();
        std::thread thread;
        uint16_t port = 0;  // the port bound
        int offers = 0;
    };

    void withdraw(uint16_t key, uint64_t grant);
    static void stop(Running& running);

    std::mutex m_mutex;
    std::map<uint16_t, Running> m_servers;  // by the port asked for
};
