/*
 * Answers read requests on one UDP socket, for images offered per client address. One receive is
 * outstanding at a time; its handler parses the request, finds a matching grant, settles the
 * options, makes room among that grant's transfers and starts a Session, then receives again.
 * Refusals travel as exceptions to handle_request, which logs them and replies with an ERROR
 * packet. Grants and sessions each have a mutex of their own because other threads reach them,
 * while the buffer and sender belong to the receive chain.
 */
#include "tftp/tftp_server.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "tftp/tftp_session.h"

namespace tftp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// A refusal with the reason for the log beside the text the client gets.
class Refusal : public RequestError {
public:
    Refusal(ErrorCode code, const std::string& message, std::string reason)
        : RequestError(code, message), m_reason(std::move(reason)) {}
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

// IPv4 peers may show up as IPv4-mapped IPv6 addresses on a dual socket.
asio::ip::address plain(const asio::ip::address& address) {
    // Grants and requests both pass through here, so a grant for an IPv4 address also matches
    // packets that arrive with its mapped form.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace

server::server(asio::io_context& io, uint16_t port, const asio::ip::address& address)
    : server(io, port, address, Settings{}) {}

server::server(asio::io_context& io, uint16_t port, const asio::ip::address& address,
               Settings settings)
    : m_io(io),
      m_settings(std::move(settings)),
      m_socket(io, udp::endpoint(address, port)),
      m_buffer(kMaxBlockSize + 4) {}

uint64_t server::allow(const std::filesystem::path& image, const asio::ip::address& client) {
    // Built before the lock is taken, since it touches the file system and may throw; in that case
    // no number is used up.
    ServedImage served(image);
    std::lock_guard lock(m_grants_mutex);
    const uint64_t id = m_next_grant++;
    m_grants.emplace(id, Grant{std::move(served), plain(client)});
    return id;
}

void server::revoke(uint64_t grant) {
    std::lock_guard lock(m_grants_mutex);
    // Only later requests are affected, as transfers already in m_sessions are not touched. An
    // unknown number is ignored.
    m_grants.erase(grant);
}

size_t server::sessions() const {
    std::lock_guard lock(m_sessions_mutex);
    size_t running = 0;
    for (const Running& r : m_sessions)
        if (auto session = r.session.lock(); session && !session->done())
            ++running;
    return running;
}

server::Resolved server::resolve(const std::string& name, const asio::ip::address& client) const {
    std::lock_guard lock(m_grants_mutex);
    bool known_host = false;
    for (const auto& [id, grant] : m_grants) {
        // One host may hold several grants, so the search goes on past those whose name does not
        // match. The map is ordered by number, so the earliest offer wins when two match.
        if (grant.client != client)
            continue;
        known_host = true;
        if (grant.image.named_by(name))
            return {grant.image.file(), id};
    }
    if (!known_host)
        throw Refusal(kAccessViolation, "Access violation", "no image is offered to this host");
    throw Refusal(kFileNotFound, "File not found", "not the image offered to this host");
}

server::~server() {
    // Expires the token first, so that a handler still queued returns before it touches this
    // object. The list does not own the sessions, so they are told to stop instead of being
    // destroyed here.
    m_alive.reset();
    boost::system::error_code ignored;
    m_socket.close(ignored);
    std::lock_guard lock(m_sessions_mutex);
    for (Running& r : m_sessions)
        if (auto session = r.session.lock())
            session->stop();
}

void server::start() {
    receive();
}

void server::receive() {
    m_socket.async_receive_from(asio::buffer(m_buffer), m_sender,
                                [this, alive = std::weak_ptr<bool>(m_alive)](
                                    const boost::system::error_code& ec, size_t size) {
                                    if (alive.expired() || ec == asio::error::operation_aborted)
                                        return;  // the server is going away
                                    if (!ec)
                                        handle_request(size);
                                    // Rearmed only after the request is handled, because the next
                                    // receive overwrites m_buffer and m_sender. Other receive
                                    // errors lead here too, so one failed receive does not end the
                                    // serving.
                                    receive();
                                });
}

void server::info(const std::string& line) const {
    if (m_settings.log)
        m_settings.log(line);
    else
        std::cout << line << std::endl;
}

void server::make_room(uint64_t grant) {
    std::lock_guard lock(m_sessions_mutex);
    std::erase_if(m_sessions, [](const Running& r) {
        auto session = r.session.lock();
        return !session || session->done();
    });
    const auto of_grant =
        static_cast<size_t>(std::count_if(m_sessions.begin(), m_sessions.end(),
                                          [grant](const Running& r) { return r.grant == grant; }));
    // With a limit of 4 and four transfers running, a fifth request goes on from here and must
    // displace an unanswered one or be refused.
    if (of_grant < m_settings.max_sessions_per_image)
        return;
    // A client that never answered holds its place only until someone needs it.
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->grant != grant)
            continue;
        auto session = it->session.lock();
        if (session && !session->acknowledged()) {
            std::ostringstream line;
            line << "INFO: Dropped the unanswered transfer to " << session->client()
                 << " for a new request";
            // m_sessions_mutex is held during this call, so a log callback must not call
            // sessions(), which locks it too.
            info(line.str());
            session->stop();
            m_sessions.erase(it);
            return;
        }
    }
    throw Refusal(kNotDefined, "Too many transfers",
                  std::to_string(of_grant) + " transfers of this image are running");
}

void server::handle_request(size_t size) {
    boost::system::error_code ignored;
    try {
        Request request = parse_request({m_buffer.data(), size});
        if (request.opcode == WRQ) {
            std::ostringstream line;
            line << "INFO: Write request for " << printable(request.filename) << " from "
                 << m_sender << " refused";
            info(line.str());
            throw RequestError(kIllegalOperation,
                               "Only read requests are supported by this Server");
        }
        std::ostringstream line;
        line << "INFO: Read request for " << printable(request.filename) << " from " << m_sender
             << " mode " << printable(request.mode);
        info(line.str());
        if (request.mode != "octet")
            throw RequestError(kNotDefined, "Only octect mode is supported by this Server");
        const auto [path, grant] = resolve(request.filename, plain(m_sender.address()));
        std::error_code fs_ec;
        // Read once, so that the tsize answer and the Session work from the same number.
        const uint64_t file_size = std::filesystem::file_size(path, fs_ec);
        if (fs_ec)
            throw RequestError(kFileNotFound, "File not found");
        auto negotiated = negotiate(request, file_size, m_settings.max_block_size,
                                    m_settings.max_timeout_seconds);
        // Comes after the checks on mode, name and file, so a request that fails one of them never
        // pushes out a running transfer.
        make_room(grant);
        auto session = std::make_shared<Session>(
            m_io, m_sender, m_socket.local_endpoint().address(), path, file_size,
            std::move(negotiated),
            Session::Limits{m_settings.default_timeout, m_settings.max_tries},
            m_settings.transfer_ended);
        {
            std::lock_guard lock(m_sessions_mutex);
            // Listed before it starts, so it counts towards the limit from the outset. The entry
            // is a weak pointer and does not keep the session alive.
            m_sessions.push_back({grant, session});
        }
        session->start();
    } catch (const RequestError& e) {
        std::ostringstream line;
        line << "INFO: Refused request from " << m_sender << ": " << e.what();
        // The reason goes to the log only; the client is sent just e.what().
        if (const auto* refusal = dynamic_cast<const Refusal*>(&e))
            line << " (" << refusal->reason() << ")";
        info(line.str());
        auto error = make_error(e.code(), e.what());
        // Passing an error_code keeps a failed send from throwing out of the receive handler.
        m_socket.send_to(asio::buffer(error), m_sender, 0, ignored);
    } catch (const boost::system::system_error& e) {
        std::cerr << "ERROR: cannot serve " << m_sender << ": " << e.what() << std::endl;
        auto error = make_error(kNotDefined, "Server error");
        m_socket.send_to(asio::buffer(error), m_sender, 0, ignored);
    }
}

}  // namespace tftp
