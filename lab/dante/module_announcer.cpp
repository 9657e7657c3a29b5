#include "lab/dante/module_announcer.h"

#include "lab/mdns_responder/question_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace lab {

namespace {

constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33;
constexpr uint16_t kClassIn = 1, kClassInFlush = 0x8001;
constexpr uint32_t kTtl = 120;

struct Writer {
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v & 0xFF));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v & 0xFFFF));
    }
    // A dotted name as labels, ending with the root label.
    void name(const std::string& dotted) {
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            const std::size_t length = std::min<std::size_t>(dot - start, 63);
            u8(static_cast<uint8_t>(length));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<long>(start),
                         dotted.begin() + static_cast<long>(start + length));
            start = dot + 1;
        }
        u8(0);
    }
    // A record's owner, type, class and TTL; then its data through `data`,
    // its length filled in behind.
    template <typename Data>
    void record(const std::string& owner, uint16_t type, uint16_t rclass, Data data) {
        name(owner);
        u16(type);
        u16(rclass);
        u32(kTtl);
        const std::size_t length_at = bytes.size();
        u16(0);
        data();
        const std::size_t length = bytes.size() - length_at - 2;
        bytes[length_at] = static_cast<uint8_t>(length >> 8);
        bytes[length_at + 1] = static_cast<uint8_t>(length & 0xFF);
    }
};

std::string without_dot(std::string name) {
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// Whether the question in `packet` (of `size` bytes) names `service`: its
// labels, case-insensitively, anywhere in the message. A question for
// anything else goes unanswered.
bool asks_for(const uint8_t* packet, std::size_t size, const std::string& service) {
    Writer wanted;
    wanted.name(without_dot(service));
    const auto lower = [](uint8_t c) { return static_cast<uint8_t>(std::tolower(c)); };
    const auto& needle = wanted.bytes;
    for (std::size_t at = 12; at + needle.size() <= size; ++at) {
        bool same = true;
        for (std::size_t i = 0; i < needle.size() && same; ++i)
            same = lower(packet[at + i]) == lower(needle[i]);
        if (same)
            return true;
    }
    return false;
}

}  // namespace

std::vector<uint8_t> ModuleAnnouncer::reply(const std::string& service, const Module& module) {
    const std::string type = without_dot(service);
    const std::string host = without_dot(module.host);
    const std::string label = host.substr(0, host.find('.'));
    const std::string instance = label + "." + type;
    Writer w;
    w.u16(0);       // id: 0 in mDNS answers
    w.u16(0x8400);  // a response, authoritative
    w.u16(0);       // no question
    w.u16(1);       // the PTR record
    w.u16(0);
    w.u16(3);  // SRV, TXT, A
    w.record(type, kTypePtr, kClassIn, [&] { w.name(instance); });
    w.record(instance, kTypeSrv, kClassInFlush, [&] {
        w.u16(0);
        w.u16(0);
        w.u16(static_cast<uint16_t>(module.port));
        w.name(host);
    });
    w.record(instance, kTypeTxt, kClassInFlush, [&] {
        for (const std::string& pair : module.txt) {
            const std::size_t length = std::min<std::size_t>(pair.size(), 255);
            w.u8(static_cast<uint8_t>(length));
            w.bytes.insert(w.bytes.end(), pair.begin(), pair.begin() + static_cast<long>(length));
        }
    });
    w.record(host, kTypeA, kClassInFlush, [&] {
        in_addr address{};
        ::inet_pton(AF_INET, module.address.c_str(), &address);
        const auto* b = reinterpret_cast<const uint8_t*>(&address.s_addr);
        w.bytes.insert(w.bytes.end(), b, b + 4);
    });
    return w.bytes;
}

ModuleAnnouncer::ModuleAnnouncer(std::string service, std::vector<Module> modules, uint16_t port)
    : m_service(std::move(service)), m_modules(std::move(modules)) {
    m_fd = mdns_udp_socket(nullptr, port, true);
    if (m_fd < 0)
        throw std::runtime_error(
            "the lab's modules cannot be announced: no mDNS socket on "
            "loopback port " +
            std::to_string(port));
    for (const Module& module : m_modules) {
        const int fd = mdns_udp_socket(module.address.c_str(), port, false);
        if (fd < 0) {
            for (int open : m_reply_fds)
                ::close(open);
            ::close(m_fd);
            throw std::runtime_error("the lab's module " + module.host + " cannot answer from " +
                                     module.address);
        }
        m_reply_fds.push_back(fd);
        m_replies.push_back(reply(m_service, module));
    }
    m_thread = std::thread([this] { run(); });
}

ModuleAnnouncer::~ModuleAnnouncer() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_reply_fds)
        ::close(fd);
    if (m_fd >= 0)
        ::close(m_fd);
}

void ModuleAnnouncer::run() {
    answer_mdns_questions(m_fd, m_stop, [this](const MdnsQuestion& question) {
        if (!asks_for(question.data, question.size, m_service))
            return;
        for (std::size_t k = 0; k < m_replies.size(); ++k)
            ::sendto(m_reply_fds[k], m_replies[k].data(), m_replies[k].size(), 0,
                     reinterpret_cast<const sockaddr*>(&question.from), question.from_length);
        ++m_answered;
    });
}

}  // namespace lab
