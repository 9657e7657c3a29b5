#pragma once
// An mDNS responder for tests that answers every question for the Dante
// service it hears on 224.0.0.251 (joined on 127.0.0.1) with the same
// hand-built packet (questions for other services, such as those of a lab's
// rack running beside the test, are neither answered nor counted), so that a
// test controls every byte of the reply, and optionally from another address
// or port than its own (127.0.0.2 standing for another host on the link).
// IPv4 only: Linux loopback carries no IPv6 multicast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvan::test {

class ScriptedMdnsResponder {
public:
    explicit ScriptedMdnsResponder(std::vector<uint8_t> reply, uint16_t port = 5353,
                                   const char* reply_address = nullptr, uint16_t reply_port = 5353,
                                   std::string service = "_netaudio-cmc._udp.local")
        : m_service(std::move(service)), m_reply(std::move(reply)), m_fd(open_socket(port)) {
        if (m_fd < 0)
            throw std::runtime_error("cannot listen for mDNS questions on 127.0.0.1");
        if (reply_address) {
            m_reply_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int on = 1;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(reply_port);
            inet_pton(AF_INET, reply_address, &addr.sin_addr);
            if (m_reply_fd < 0 ||
                ::setsockopt(m_reply_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                ::bind(m_reply_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(m_fd);
                if (m_reply_fd >= 0)
                    ::close(m_reply_fd);
                throw std::runtime_error("cannot bind the reply address of the responder");
            }
        }
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedMdnsResponder() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        if (m_reply_fd >= 0)
            ::close(m_reply_fd);
    }
    ScriptedMdnsResponder(const ScriptedMdnsResponder&) = delete;
    ScriptedMdnsResponder& operator=(const ScriptedMdnsResponder&) = delete;

    // Questions answered so far.
    int answered() const { return m_answered; }

private:
    static int open_socket(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ip_mreq group{};
        inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        pollfd p{m_fd, POLLIN, 0};
        uint8_t buffer[9000];
        while (!m_stop) {
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // Questions only (QR bit clear), for the service; the reply goes
            // to the asker's port by unicast.
            if (n < 12 || (buffer[2] & 0x80) || !names_service(buffer, static_cast<size_t>(n)))
                continue;
            ::sendto(m_reply_fd >= 0 ? m_reply_fd : m_fd, m_reply.data(), m_reply.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), length);
            ++m_answered;
        }
    }

    // Whether the question's labels name the service.
    bool names_service(const uint8_t* packet, size_t size) const {
        std::vector<uint8_t> labels;
        size_t start = 0;
        while (start < m_service.size()) {
            size_t dot = m_service.find('.', start);
            if (dot == std::string::npos)
                dot = m_service.size();
            labels.push_back(static_cast<uint8_t>(dot - start));
            for (size_t i = start; i < dot; ++i)
                labels.push_back(static_cast<uint8_t>(std::tolower(m_service[i])));
            start = dot + 1;
        }
        labels.push_back(0);
        for (size_t at = 12; at + labels.size() <= size; ++at) {
            bool same = true;
            for (size_t i = 0; i < labels.size() && same; ++i)
                same = std::tolower(packet[at + i]) == labels[i];
            if (same)
                return true;
        }
        return false;
    }

    std::string m_service;
    std::vector<uint8_t> m_reply;
    int m_fd = -1;
    int m_reply_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

}  // namespace korvan::test
