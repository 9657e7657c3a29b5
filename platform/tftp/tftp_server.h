#pragma once
// A read-only TFTP server on a Boost.Asio event loop: octet mode, the options
// blksize, tsize and timeout, retransmission with a bounded number of tries,
// and the folders it serves (see ServedFolder): one given at construction, or
// several added and taken away while it runs, so that one server on one port
// serves the images of several flashers at once.
#include <boost/asio/io_context.hpp>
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

#include "tftp/served_folder.h"
#include "tftp/transfer_end.h"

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
        // Told how each transfer ended (on the event loop's thread; must not throw).
        std::function<void(const TransferEnd&)> transfer_ended;
    };

    // Binds the UDP port at once; a failure to bind throws boost::system::system_error.
    server(boost::asio::io_context& io, const std::filesystem::path& folder, uint16_t port,
           const boost::asio::ip::address& address = boost::asio::ip::address_v4::any());
    server(boost::asio::io_context& io, const std::filesystem::path& folder, uint16_t port,
           const boost::asio::ip::address& address, Settings settings);
    // A server that serves nothing until add_folder().
    server(boost::asio::io_context& io, uint16_t port, const boost::asio::ip::address& address,
           Settings settings);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Starts receiving requests; they are served while the event loop runs.
    void start();

    boost::asio::ip::udp::endpoint local_endpoint() const { return m_socket.local_endpoint(); }

    // From any thread: serves `folder` as well, until remove_folder() has been
    // called as often as add_folder() for it. A requested name found in more
    // than one served folder as different files is refused, never guessed.
    // Throws std::runtime_error when `folder` is not a folder.
    void add_folder(const std::filesystem::path& folder);
    void remove_folder(const std::filesystem::path& folder);

private:
    void receive();
    void handle_request(size_t size);
    void info(const std::string& line) const;
    std::filesystem::path resolve(const std::string& name) const;

    struct Served {
        ServedFolder folder;
        int uses = 0;
    };

    boost::asio::io_context& m_io;
    mutable std::mutex m_folders_mutex;
    std::map<std::filesystem::path, Served> m_folders;  // by canonical path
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
