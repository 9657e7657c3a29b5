#pragma once
// A read-only TFTP server on a Boost.Asio event loop: octet mode, the options
// blksize, tsize and timeout, retransmission with a bounded number of tries,
// and one folder served (see ServedFolder).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tftp/served_folder.h"

namespace tftp {

class Session;

class server {
public:
    struct Settings {
        std::chrono::milliseconds default_timeout{1000};  // when the client names none
        int max_tries = 5;                                // sends of one packet before giving up
        uint16_t max_block_size = kMaxBlockSize;
        // Receives the "INFO: ..." line of each request (without a line end);
        // unset, the lines go to standard output.
        std::function<void(const std::string&)> log;
    };

    // Binds the UDP port at once; a failure to bind throws boost::system::system_error.
    server(boost::asio::io_context& io, const std::filesystem::path& folder, uint16_t port,
           const boost::asio::ip::address& address = boost::asio::ip::address_v4::any());
    server(boost::asio::io_context& io, const std::filesystem::path& folder, uint16_t port,
           const boost::asio::ip::address& address, Settings settings);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Starts receiving requests; they are served while the event loop runs.
    void start();

    boost::asio::ip::udp::endpoint local_endpoint() const { return m_socket.local_endpoint(); }

private:
    void receive();
    void handle_request(size_t size);
    void info(const std::string& line) const;

    boost::asio::io_context& m_io;
    ServedFolder m_folder;
    Settings m_settings;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::endpoint m_sender;
    std::vector<uint8_t> m_buffer;
    std::vector<std::weak_ptr<Session>> m_sessions;
    // A receive that completed just before the event loop was stopped stays
    // queued in the loop after this server is gone; its handler checks this
    // token so that it never touches a destroyed server.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tftp
