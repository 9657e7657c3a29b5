#include "lab/replay/mdns_replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "session/session_record.h"

namespace lab_replay {

MdnsReplay::MdnsReplay(const std::vector<nlohmann::json>& lines, uint16_t port) {
    for (const nlohmann::json& e : lines) {
        if (e.value("k", "") != "mdns")
            continue;
        if (e.value("ev", "") == "query")
            m_answers.emplace_back();
        else if (e.value("ev", "") == "answer" && !m_answers.empty() && e.contains("packet"))
            m_answers.back().push_back(session_record::decode_bytes(e["packet"]));
    }
    if (m_answers.empty())
        return;
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ip_mreq group{};
    ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error(
            "the replayed mDNS responder cannot listen on 224.0.0.251 "
            "(loopback) port " +
            std::to_string(port));
    }
    m_thread = std::thread([this] { run(); });
}

MdnsReplay::~MdnsReplay() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void MdnsReplay::run() {
    pollfd p{m_fd, POLLIN, 0};
    uint8_t buffer[9000];
    std::size_t query = 0;
    while (!m_stop) {
        if (::poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Questions only (the QR bit clear); our own answers come back too.
        if (n < 12 || (buffer[2] & 0x80))
            continue;
        const auto& answers = m_answers[std::min(query, m_answers.size() - 1)];
        ++query;
        for (const auto& packet : answers)
            ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        ++m_answered;
    }
}

}  // namespace lab_replay
