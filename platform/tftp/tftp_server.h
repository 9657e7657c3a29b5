#pragma once
// A read-only TFTP server on a Boost.Asio event loop: octet mode, the options
// blksize, tsize and timeout, retransmission with a bounded number of tries.
// It serves nothing of its own: each image is offered to one host (allow())
// for as long as that host may fetch it, and every other request is refused
// with a TFTP error and a log line. A few transfers of each offered image run
// at once at most, so a flood of requests cannot use up the process's
// descriptors, and no module waits for the transfers of the others.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tftp/served_image.h"
#include "tftp/transfer_end.h"

namespace tftp {

class Session;

class server {
public:
    struct Settings {
        std::chrono::milliseconds default_timeout{1000};  // when the client names none
        int max_tries = 5;                                // sends of one packet before giving up
        uint16_t max_block_size = kMaxBlockSize;
        // A client's "timeout" option above this many seconds is declined and
        // the default used: a stalled transfer holds its socket for at most
        // max_tries times this.
        int max_timeout_seconds = 5;
        // Transfers of one offered image (one allow()) running at once, so
        // every module being updated has places of its own, however many
        // fetch theirs at the same time. A request beyond them takes the
        // place of the oldest transfer of that image that its client never
        // acknowledged, or is refused.
        size_t max_sessions_per_image = 4;
        // Receives the "INFO: ..." line of each request (without a line end);
        // unset, the lines go to standard output.
        std::function<void(const std::string&)> log;
        // Told how each transfer ended (on the event loop's thread; must not throw).
        std::function<void(const TransferEnd&)> transfer_ended;
    };

    // Binds the UDP port at once; a failure to bind throws boost::system::system_error.
    server(boost::asio::io_context& io, uint16_t port, const boost::asio::ip::address& address,
           Settings settings);
    server(boost::asio::io_context& io, uint16_t port, const boost::asio::ip::address& address);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Starts receiving requests; they are served while the event loop runs.
    void start();

    boost::asio::ip::udp::endpoint local_endpoint() const { return m_socket.local_endpoint(); }

    // From any thread: lets `client` (requests from that address only) fetch
    // `image` by its file name or its absolute path, until revoke() with the
    // number returned. Throws std::runtime_error when `image` is not a file.
    uint64_t allow(const std::filesystem::path& image, const boost::asio::ip::address& client);
    void revoke(uint64_t grant);

    // The transfers running now (for the owner's diagnostics and tests).
    size_t sessions() const;

private:
    void receive();
    void handle_request(size_t size);
    void info(const std::string& line) const;
    // The image a request names and the grant that offers it.
    struct Resolved {
        std::filesystem::path file;
        uint64_t grant = 0;
    };
    Resolved resolve(const std::string& name, const boost::asio::ip::address& client) const;
    void make_room(uint64_t grant);

    struct Grant {
        ServedImage image;
        boost::asio::ip::address client;
    };

    boost::asio::io_context& m_io;
    mutable std::mutex m_grants_mutex;
    std::map<uint64_t, Grant> m_grants;
    uint64_t m_next_grant = 1;
    Settings m_settings;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::endpoint m_sender;
    std::vector<uint8_t> m_buffer;
    // Touched on the event loop's thread only, but counted from others.
    mutable std::mutex m_sessions_mutex;
    struct Running {
        uint64_t grant = 0;  // whose image it sends
        std::weak_ptr<Session> session;
    };
    std::vector<Running> m_sessions;  // oldest first
    // A receive that completed just before the event loop was stopped stays
    // queued in the loop after this server is gone; its handler checks this
    // token so that it never touches a destroyed server.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tftp
