/*
 * A background thread accepts the client and appends its bytes to a buffer, while the test thread
 * calls send(), received() and close_client(). The two sides share the client descriptor, the
 * buffer and the stop flag under one mutex, and a condition variable tells the test about a
 * connection or new bytes. The destructor sets the stop flag, joins the thread and only then
 * closes the descriptors, so none is closed while the thread still uses it.
 */
#pragma once
// A one-connection TCP peer on 127.0.0.1 for client tests: it accepts one
// client, sends what the test gives it and keeps every byte it receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvan::test {

class TcpPeer {
public:
    TcpPeer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Port 0 in the zeroed address makes the kernel choose a free port, which getsockname()
        // then reads back.
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_listen, 1) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TcpPeer() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_thread.join();
        if (m_client >= 0)
            ::close(m_client);
        ::close(m_listen);
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    int port() const { return m_port; }

    // Sends bytes to the client once it is connected.
    void send(const std::string& bytes) {
        // The kernel completes the client's connect() before run() accepts it, so a client may
        // already be connected while m_client is still -1.
        wait_connected();
        std::lock_guard lock(m_mutex);
        ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Closes the connection to the client.
    void close_client() {
        wait_connected();
        std::lock_guard lock(m_mutex);
        // shutdown() ends the connection but keeps the descriptor open, because run() may be
        // polling it; the destructor closes it after the join.
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
    }
    // Waits until at least `n` bytes came from the client and returns all of them.
    std::string received(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        // On a timeout this returns what has arrived so far, so a test sees short data instead of
        // hanging.
        m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
        return m_received;
    }

private:
    void wait_connected() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_client >= 0; });
    }
    bool stopping() {
        std::lock_guard lock(m_mutex);
        return m_stop;
    }
    void run() {
        pollfd p{m_listen, POLLIN, 0};
        while (!stopping()) {
            // The 20 ms poll limit lets the loop notice m_stop soon even when no client comes.
            if (::poll(&p, 1, 20) == 1)
                break;
        }
        // Without this check, accept4() could block with no client waiting, and the destructor's
        // join would never end.
        if (stopping())
            return;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        {
            std::lock_guard lock(m_mutex);
            m_client = fd;
        }
        m_changed.notify_all();
        char buf[4096];
        pollfd c{fd, POLLIN, 0};
        while (!stopping()) {
            if (::poll(&c, 1, 20) != 1)
                continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            {
                std::lock_guard lock(m_mutex);
                m_received.append(buf, static_cast<size_t>(n));
            }
            m_changed.notify_all();
        }
        std::lock_guard lock(m_mutex);
        m_client_closed = true;
    }

    int m_listen = -1;
    int m_port = 0;
    int m_client = -1;
    bool m_stop = false;
    bool m_client_closed = false;
    std::string m_received;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
};

}  // namespace korvan::test
