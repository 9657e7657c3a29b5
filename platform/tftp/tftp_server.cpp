#include "tftp/tftp_server.h"

#include <iostream>
#include <optional>
#include <sstream>

#include "tftp/tftp_session.h"

namespace tftp {

namespace asio = boost::asio;
using asio::ip::udp;

server::server(asio::io_context& io, const std::filesystem::path& folder, uint16_t port,
               const asio::ip::address& address)
    : server(io, folder, port, address, Settings{}) {}

server::server(asio::io_context& io, const std::filesystem::path& folder, uint16_t port,
               const asio::ip::address& address, Settings settings)
    : server(io, port, address, std::move(settings)) {
    add_folder(folder);
}

server::server(asio::io_context& io, uint16_t port, const asio::ip::address& address,
               Settings settings)
    : m_io(io),
      m_settings(std::move(settings)),
      m_socket(io, udp::endpoint(address, port)),
      m_buffer(kMaxBlockSize + 4) {}

void server::add_folder(const std::filesystem::path& folder) {
    ServedFolder served(folder);
    std::lock_guard lock(m_folders_mutex);
    const std::filesystem::path key = served.root();
    m_folders.try_emplace(key, Served{std::move(served), 0}).first->second.uses++;
}

void server::remove_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path key = std::filesystem::canonical(folder, ec);
    std::lock_guard lock(m_folders_mutex);
    const auto it = m_folders.find(ec ? folder : key);
    if (it != m_folders.end() && --it->second.uses <= 0)
        m_folders.erase(it);
}

std::filesystem::path server::resolve(const std::string& name) const {
    std::lock_guard lock(m_folders_mutex);
    std::optional<std::filesystem::path> found;
    std::optional<RequestError> refused;
    for (const auto& [root, served] : m_folders) {
        std::filesystem::path path;
        try {
            path = served.folder.resolve(name);
        } catch (const RequestError& e) {
            // Outside one folder may still be inside another.
            if (!refused || e.code() == kAccessViolation)
                refused = e;
            continue;
        }
        if (found && *found != path)
            throw RequestError(kAccessViolation, "Ambiguous file name");
        found = path;
    }
    if (found)
        return *found;
    if (refused)
        throw *refused;
    throw RequestError(kFileNotFound, "File not found");
}

server::~server() {
    m_alive.reset();
    boost::system::error_code ignored;
    m_socket.close(ignored);
    for (auto& weak : m_sessions)
        if (auto session = weak.lock())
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
                                    receive();
                                });
}

void server::info(const std::string& line) const {
    if (m_settings.log)
        m_settings.log(line);
    else
        std::cout << line << std::endl;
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
        const auto path = resolve(request.filename);
        std::error_code fs_ec;
        const uint64_t file_size = std::filesystem::file_size(path, fs_ec);
        if (fs_ec)
            throw RequestError(kFileNotFound, "File not found");
        auto negotiated = negotiate(request, file_size, m_settings.max_block_size);
        std::erase_if(m_sessions, [](const auto& weak) { return weak.expired(); });
        auto session = std::make_shared<Session>(
            m_io, m_sender, m_socket.local_endpoint().address(), path, file_size,
            std::move(negotiated),
            Session::Limits{m_settings.default_timeout, m_settings.max_tries},
            m_settings.transfer_ended);
        m_sessions.push_back(session);
        session->start();
    } catch (const RequestError& e) {
        std::ostringstream line;
        line << "INFO: Refused request from " << m_sender << ": " << e.what();
        info(line.str());
        auto error = make_error(e.code(), e.what());
        m_socket.send_to(asio::buffer(error), m_sender, 0, ignored);
    } catch (const boost::system::system_error& e) {
        std::cerr << "ERROR: cannot serve " << m_sender << ": " << e.what() << std::endl;
        auto error = make_error(kNotDefined, "Server error");
        m_socket.send_to(asio::buffer(error), m_sender, 0, ignored);
    }
}

}  // namespace tftp
