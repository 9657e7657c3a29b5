#include "tftp/tftp_session.h"

#include <iostream>

#include "session/session_record.h"

namespace tftp {

namespace asio = boost::asio;
using asio::ip::udp;

Session::Session(asio::io_context& io, const udp::endpoint& client, const asio::ip::address& local,
                 std::filesystem::path file, uint64_t size, Negotiated negotiated, Limits limits,
                 std::function<void(const TransferEnd&)> ended)
    : m_socket(io, udp::endpoint(local, 0)),
      m_timer(io),
      m_client(client),
      m_path(std::move(file)),
      m_file(m_path, std::ios::binary),
      m_size(size),
      m_negotiated(std::move(negotiated)),
      m_limits(limits),
      m_receive(kMaxBlockSize + 4),
      m_ended(std::move(ended)) {
    if (!m_file)
        throw RequestError(kAccessViolation, "Cannot open file");
    if (m_negotiated.timeout_seconds > 0)
        m_limits.timeout = std::chrono::seconds(m_negotiated.timeout_seconds);
}

void Session::start() {
    if (!m_negotiated.accepted.empty()) {
        m_packet = make_oack(m_negotiated.accepted);
        m_block = 0;
        m_oack = true;
    } else if (!load_block()) {
        return;
    }
    m_tries = 0;
    send_current();
    receive();
    arm_timer();
}

void Session::stop() {
    m_done = true;
    boost::system::error_code ignored;
    m_timer.cancel();
    m_socket.close(ignored);
}

bool Session::load_block() {
    const size_t block_size = m_negotiated.block_size;
    m_oack = false;
    m_packet = make_data_header(static_cast<uint16_t>(m_block + 1));
    m_packet.resize(4 + block_size);
    m_file.read(reinterpret_cast<char*>(m_packet.data() + 4), static_cast<long>(block_size));
    const size_t got = static_cast<size_t>(m_file.gcount());
    if (m_file.bad()) {
        boost::system::error_code ignored;
        auto error = make_error(kNotDefined, "Read error");
        m_socket.send_to(asio::buffer(error), m_client, 0, ignored);
        finish("failed: the file could not be read");
        return false;
    }
    m_packet.resize(4 + got);
    m_last = got < block_size;
    ++m_block;  // wraps from 65535 to 0 as clients expect
    return true;
}

void Session::send_current() {
    // Counts every send of the current packet, the first included.
    ++m_tries;
    m_sent_at = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    m_socket.send_to(asio::buffer(m_packet), m_client, 0, ec);
    // A failed send is handled like a lost packet: the timer sends it again.
}

void Session::receive() {
    if (m_done)
        return;
    m_socket.async_receive_from(
        asio::buffer(m_receive), m_sender,
        [self = shared_from_this()](const boost::system::error_code& ec, size_t size) {
            if (ec || self->m_done)
                return;
            self->on_packet(size);
        });
}

void Session::on_packet(size_t size) {
    const std::span<const uint8_t> packet(m_receive.data(), size);
    if (m_sender != m_client) {
        // Another host or port: tell it, and go on with our client (RFC 1350 section 4).
        boost::system::error_code ignored;
        auto error = make_error(kUnknownTransferId, "Unknown transfer ID");
        m_socket.send_to(asio::buffer(error), m_sender, 0, ignored);
        receive();
        return;
    }
    if (is_error(packet)) {
        finish("ended by the client");
        return;
    }
    auto ack = parse_ack(packet);
    if (ack && *ack == m_block) {
        m_acknowledged = true;
        if (!m_oack)
            m_acknowledged_bytes += m_packet.size() - 4;
        if (m_last) {
            finish(nullptr);
            return;
        }
        if (!load_block())
            return;
        m_tries = 0;
        send_current();
    }
    // Anything else (a repeated acknowledgement among them) is ignored: answering
    // duplicates would double every later packet.
    receive();
}

void Session::arm_timer() {
    if (m_done)
        return;
    // Counts from the last send. With a 1000 ms timeout and a new block sent at 900 ms, the timer
    // firing at 1000 ms resends nothing and is set to 1900 ms.
    m_timer.expires_at(m_sent_at + m_limits.timeout);
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->m_done)
            return;
        self->on_timer();
    });
}

void Session::on_timer() {
    // The timer is armed once per timeout rather than once per packet, so a
    // fast transfer does not pay for a cancelled timer on every block.
    if (std::chrono::steady_clock::now() >= m_sent_at + m_limits.timeout) {
        // With 5 tries and 1 s, the packet goes out at about 0, 1, 2, 3 and 4 s, and the transfer
        // is given up at 5 s.
        if (m_tries >= m_limits.max_tries) {
            finish("abandoned: no acknowledgement");
            return;
        }
        send_current();
    }
    arm_timer();
}

void Session::finish(const char* why) {
    if (m_done)
        return;
    if (m_ended) {
        try {
            m_ended({m_client, m_path, m_size, m_acknowledged_bytes, why == nullptr});
        } catch (...) {
        }
    }
    // A recorded session keeps what was served: the name, the size and the
    // digest, never the image itself.
    if (session_record::active())
        session_record::event({{"k", "tftp"},
                               {"file", m_path.filename().string()},
                               {"size", m_size},
                               {"sha256", session_record::sha256_file(m_path)},
                               {"result", why ? why : "complete"}});
    if (why)
        std::cerr << "WARNING: transfer of " << printable(m_path.string()) << " to " << m_client
                  << ' ' << why << std::endl;
    stop();
}

}  // namespace tftp
