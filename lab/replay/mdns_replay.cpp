#include "lab/replay/mdns_replay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "lab/mdns_responder/question_loop.h"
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
    m_fd = lab::mdns_udp_socket(nullptr, port, true);
    if (m_fd < 0) {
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
    std::size_t query = 0;
    lab::answer_mdns_questions(m_fd, m_stop, [&](const lab::MdnsQuestion& question) {
        const auto& answers = m_answers[std::min(query, m_answers.size() - 1)];
        ++query;
        for (const auto& packet : answers)
            ::sendto(m_fd, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr*>(&question.from), question.from_length);
        ++m_answered;
    });
}

}  // namespace lab_replay
