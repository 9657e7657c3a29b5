#pragma once
// One read transfer: its own socket (the server's transfer id), the file, the
// packet in flight and the retransmission timer.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "tftp/tftp_packet.h"
#include "tftp/transfer_end.h"

namespace tftp {

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Limits {
        std::chrono::milliseconds timeout;
        int max_tries;
    };

    Session(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& client,
            const boost::asio::ip::address& local, std::filesystem::path file, uint64_t size,
            Negotiated negotiated, Limits limits,
            std::function<void(const TransferEnd&)> ended = {});

    // Sends the OACK or the first block and waits for acknowledgements.
    void start();
    // Ends the transfer at once (the server is going away, or needs its place).
    void stop();

    bool done() const { return m_done; }
    // Whether the client has acknowledged anything of this transfer.
    bool acknowledged() const { return m_acknowledged; }
    const boost::asio::ip::udp::endpoint& client() const { return m_client; }

private:
    void send_current();
    bool load_block();
    void receive();
    void on_packet(size_t size);
    void arm_timer();
    void on_timer();
    void finish(const char* why);

    boost::asio::ip::udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::ip::udp::endpoint m_client;
    boost::asio::ip::udp::endpoint m_sender;
    std::filesystem::path m_path;
    std::ifstream m_file;
    uint64_t m_size;
    Negotiated m_negotiated;
    Limits m_limits;

    std::vector<uint8_t> m_packet;   // the packet in flight, resent on timeout
    std::vector<uint8_t> m_receive;  // incoming packets
    uint16_t m_block = 0;            // block number of the packet in flight (0: the OACK)
    bool m_last = false;             // the packet in flight is the final block
    std::atomic<bool> m_done = false;
    std::atomic<bool> m_acknowledged = false;
    int m_tries = 0;
    std::chrono::steady_clock::time_point m_sent_at;
    bool m_oack = false;          // the packet in flight is the OACK
    uint64_t m_acknowledged_bytes = 0;  // bytes of the file acknowledged
    std::function<void(const TransferEnd&)> m_ended;
};

}  // namespace tftp
