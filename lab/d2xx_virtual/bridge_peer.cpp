/*
 * Carries bytes both ways between a virtual interface and a loopback TCP connection. Bytes from
 * the host go out on the caller's thread in on_bytes, while one background thread waits in pump
 * for socket data and hands it to the attached link. Both directions share m_connected, which
 * turns false on the first failure and is not set again, as there is no reconnect. A pipe wakes
 * the thread so that destruction can join it.
 */
#include "lab/d2xx_virtual/bridge_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace d2xx_virtual {

TcpBridgePeer::TcpBridgePeer(int port) {
    if (port <= 0 || port > 65535)
        throw std::runtime_error("TcpBridgePeer: bad port " + std::to_string(port));
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        throw std::runtime_error(std::string("TcpBridgePeer: socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, by design
    if (::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(m_socket);
        throw std::runtime_error("TcpBridgePeer: cannot connect to 127.0.0.1:" +
                                 std::to_string(port) + ": " + std::strerror(error));
    }
    const int one = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_socket);
        throw std::runtime_error("TcpBridgePeer: pipe failed");
    }
    // Set before the thread starts, because pump gives up when it finds the flag false.
    m_connected = true;
    m_thread = std::thread([this] { pump(); });
}

// The byte in the pipe ends the endless poll and the join waits for pump to leave; only then may
// the descriptors it uses be closed.
TcpBridgePeer::~TcpBridgePeer() {
    const char stop = 'x';
    (void)!::write(m_wake[1], &stop, 1);
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_socket);
}

void TcpBridgePeer::on_attach(std::shared_ptr<HostLink> link) {
    std::lock_guard lock(m_mutex);
    m_link = std::move(link);
}

void TcpBridgePeer::on_detach() {
    std::lock_guard lock(m_mutex);
    m_link.reset();
}

void TcpBridgePeer::on_bytes(std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (m_connected && done < bytes.size()) {
        // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
        // into an error return instead of SIGPIPE.
        const ssize_t n = ::send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_connected = false;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void TcpBridgePeer::pump() {
    uint8_t buffer[4096];
    while (true) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            return;
        if (!m_connected)
            return;
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_connected = false;  // the far end went; the host hears silence
            continue;
        }
        // The copy keeps the link alive through send, which runs without m_mutex so that on_detach
        // can take it meanwhile.
        std::shared_ptr<HostLink> link;
        {
            std::lock_guard lock(m_mutex);
            link = m_link;
        }
        if (link)
            link->send(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
}

}  // namespace d2xx_virtual
