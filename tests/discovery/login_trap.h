#pragma once
// A telnet listener that plays a Dante module's login prompts on an address
// of its own (127.0.0.2 standing for another host on the link) and keeps
// every byte a client sends it: where it receives a login, a password was
// sent to a host nobody should have trusted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvan::test {

class LoginTrap {
public:
    explicit LoginTrap(const char* address = "127.0.0.2") {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        socklen_t len = sizeof addr;
        if (m_listen < 0 || ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ||
            ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_listen, 4) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error(std::string("cannot listen on ") + address);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~LoginTrap() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    LoginTrap(const LoginTrap&) = delete;
    LoginTrap& operator=(const LoginTrap&) = delete;

    int port() const { return m_port; }
    int connections() const { return m_connections; }
    std::string received() {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++m_connections;
            serve(client);
            ::close(client);
        }
    }
    // "login: ", then "Password: " after the first line, then nothing.
    void serve(int client) {
        const std::string prompts[] = {"login: ", "Password: "};
        size_t prompt = 0;
        ::send(client, prompts[0].data(), prompts[0].size(), MSG_NOSIGNAL);
        for (int idle = 0; !m_stop && idle < 100;) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                ++idle;
                continue;
            }
            char buffer[512];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            const std::string text(buffer, static_cast<size_t>(n));
            {
                std::lock_guard lock(m_mutex);
                m_received += text;
            }
            if (prompt == 0 && text.find('\n') != std::string::npos) {
                prompt = 1;
                ::send(client, prompts[1].data(), prompts[1].size(), MSG_NOSIGNAL);
            }
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;
};

}  // namespace korvan::test
