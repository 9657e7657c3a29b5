#include "mdns/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/record_log.h"
#include "session/session_record.h"

namespace mdns_cpp {

namespace {

// A UDP length field has 16 bits, so no datagram is cut short in a buffer of this size.
constexpr size_t kMaxPacket = 65536;

// Sole owner of a file descriptor. Copying is ruled out because two owners would close the same
// number twice, and it might by then belong to another file.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct ClientSocket {
    std::unique_ptr<Socket> socket;
    sockaddr_storage destination{};
    socklen_t destination_length = 0;
    // The interface's address and mask: which sources are on its link.
    sockaddr_storage local{};
    sockaddr_storage netmask{};
};

// What the kernel tells about one received packet beside its bytes.
struct Arrival {
    int hop_limit = -1;         // IP TTL or IPv6 hop limit; -1 when not reported
    bool to_multicast = false;  // sent to the mDNS group rather than to our socket
};

// Reads errno when called, so it must run before another call can overwrite the failure being
// reported.
std::string errno_text() {
    return std::strerror(errno);
}

void log_line(const std::string& text) {
    Logger::log(text + "\n");
}

// One socket per IPv4 address of a multicast-capable interface, bound to that
// address on an ephemeral port: replies to a question from a port other than
// 5353 come back by unicast to that port (RFC 6762 section 6.7).
std::unique_ptr<ClientSocket> open_ipv4(const sockaddr_in& local, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto client = std::make_unique<ClientSocket>();
    client->socket = std::make_unique<Socket>(fd);
    sockaddr_in bind_addr = local;
    bind_addr.sin_port = 0;
    unsigned char ttl = 255;
    unsigned char loop = 1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) !=
            0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
        return nullptr;
    // What the source checks of each reply need to know (best effort: a
    // kernel that does not report them leaves those checks out).
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    inet_pton(AF_INET, "224.0.0.251", &dest.sin_addr);
    std::memcpy(&client->destination, &dest, sizeof dest);
    client->destination_length = sizeof dest;
    return client;
}

std::unique_ptr<ClientSocket> open_ipv6(const sockaddr_in6& local, unsigned if_index,
                                        uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto client = std::make_unique<ClientSocket>();
    client->socket = std::make_unique<Socket>(fd);
    int on = 1;
    int hops = 255;
    sockaddr_in6 bind_addr = local;
    bind_addr.sin6_port = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &if_index, sizeof if_index) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on) != 0)
        return nullptr;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    sockaddr_in6 dest{};
    dest.sin6_family = AF_INET6;
    dest.sin6_port = htons(port);
    dest.sin6_scope_id = if_index;
    inet_pton(AF_INET6, "ff02::fb", &dest.sin6_addr);
    std::memcpy(&client->destination, &dest, sizeof dest);
    client->destination_length = sizeof dest;
    return client;
}

std::vector<std::unique_ptr<ClientSocket>> open_client_sockets(uint16_t port) {
    std::vector<std::unique_ptr<ClientSocket>> sockets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        log_line("Unable to list network interfaces: " + errno_text());
        return sockets;
    }
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || !(ifa->ifa_flags & IFF_MULTICAST))
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            if (auto s = open_ipv4(*in, port)) {
                log_line(std::string("Local IPv4 address: ") + text);
                std::memcpy(&s->local, in, sizeof *in);
                if (ifa->ifa_netmask)
                    std::memcpy(&s->netmask, ifa->ifa_netmask, sizeof(sockaddr_in));
                sockets.push_back(std::move(s));
            }
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            unsigned index = ::if_nametoindex(ifa->ifa_name);
            if (index == 0)
                continue;
            if (auto s = open_ipv6(*in6, index, port)) {
                log_line(std::string("Local IPv6 address: ") + text);
                std::memcpy(&s->local, in6, sizeof *in6);
                if (ifa->ifa_netmask)
                    std::memcpy(&s->netmask, ifa->ifa_netmask, sizeof(sockaddr_in6));
                sockets.push_back(std::move(s));
            }
        }
    }
    return sockets;
}

// Whether `address` lies in the subnet of `local` with `mask` (same family).
template <size_t N>
bool same_subnet(const uint8_t (&address)[N], const uint8_t (&local)[N], const uint8_t (&mask)[N]) {
    for (size_t i = 0; i < N; ++i)
        if ((address[i] & mask[i]) != (local[i] & mask[i]))
            return false;
    return true;
}

// Why a reply is not taken as coming from the local link (RFC 6762 sections 6
// and 11), or nullptr when it is. Every reply comes from the port the
// question went to (5353, or the port a test queries). One sent
// to the mDNS group is on the link whatever its source, when it was sent with
// the TTL (hop limit) 255 that no router leaves. One sent to our own socket
// must come from a subnet of the interface that received it, or from an IPv6
// link-local address; its TTL is not asked for, since responders answer a
// question from another port with their ordinary unicast TTL.
const char* off_link(const sockaddr* from, const ClientSocket& socket, const Arrival& arrival,
                     uint16_t port) {
    if (from->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(from);
        if (ntohs(in->sin_port) != port)
            return "not sent from the mDNS port";
        if (arrival.to_multicast)
            return arrival.hop_limit < 0 || arrival.hop_limit == 255 ? nullptr
                                                                     : "its IP TTL is not 255";
        const auto* local = reinterpret_cast<const sockaddr_in*>(&socket.local);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(&socket.netmask);
        if (local->sin_family != AF_INET || mask->sin_family != AF_INET)
            return "no subnet is known for the interface";
        uint8_t a[4], l[4], m[4];
        std::memcpy(a, &in->sin_addr, 4);
        std::memcpy(l, &local->sin_addr, 4);
        std::memcpy(m, &mask->sin_addr, 4);
        return same_subnet(a, l, m) ? nullptr : "its source is not on the local link";
    }
    if (from->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        if (ntohs(in6->sin6_port) != port)
            return "not sent from the mDNS port";
        if (arrival.to_multicast)
            return arrival.hop_limit < 0 || arrival.hop_limit == 255 ? nullptr
                                                                     : "its hop limit is not 255";
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr))
            return nullptr;
        const auto* local = reinterpret_cast<const sockaddr_in6*>(&socket.local);
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(&socket.netmask);
        uint8_t a[16], l[16], m[16];
        std::memcpy(a, &in6->sin6_addr, 16);
        std::memcpy(l, &local->sin6_addr, 16);
        std::memcpy(m, &mask->sin6_addr, 16);
        return local->sin6_family == AF_INET6 && mask->sin6_family == AF_INET6 &&
                       same_subnet(a, l, m)
                   ? nullptr
                   : "its source is not on the local link";
    }
    return "not an IP packet";
}

// Receives one packet with what the kernel reports about it; -1 on failure.
ssize_t receive_packet(int fd, std::vector<uint8_t>& buffer, sockaddr_storage& from,
                       Arrival& arrival) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0)
        return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl = 0;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            arrival.hop_limit = ttl;
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.to_multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
            int hops = 0;
            std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
            arrival.hop_limit = hops;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            arrival.to_multicast = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
        }
    }
    return n;
}

void report_packet(const uint8_t* data, size_t size, const sockaddr* from) {
    const std::string source = format_source(from);
    // One malformed record must not cost the good ones of the same reply.
    dns::SalvagedMessage reply;
    try {
        reply = dns::salvage_message({data, size});
    } catch (const dns::ParseError& e) {
        log_line("Ignoring a malformed packet from " + source + ": " + e.what());
        return;
    }
    if (!reply.message.is_response())
        return;  // another querier's question
    session_record::event({{"k", "mdns"},
                           {"ev", "answer"},
                           {"from", source},
                           {"packet", session_record::encode_bytes({data, size})}});
    for (const auto& problem : reply.problems)
        log_line("Ignoring a malformed record from " + source + ": " + problem);
    for (const auto& rr : reply.message.records)
        for (const auto& line : record_lines(source, rr))
            Logger::log(line);
}

}  // namespace

void mDNS::executeQuery(const std::string& service, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    if (timeout_ms < 0)
        timeout_ms = 0;
    auto sockets = open_client_sockets(m_port);
    log_line("Opened " + std::to_string(sockets.size()) + " socket" +
             (sockets.size() == 1 ? "" : "s") + " for mDNS query");
    if (sockets.empty()) {
        log_line("Failed to open any client sockets");
        throw std::runtime_error("Failed to open any client sockets");
    }

    std::random_device seed;
    const auto query =
        dns::build_query(service, dns::kTypePtr, static_cast<uint16_t>(seed() & 0xFFFF));
    log_line("Sending mDNS query: " + service);
    session_record::event(
        {{"k", "mdns"}, {"ev", "query"}, {"service", service}, {"timeout_ms", timeout_ms}});
    for (const auto& s : sockets) {
        if (::sendto(s->socket->fd(), query.data(), query.size(), 0,
                     reinterpret_cast<const sockaddr*>(&s->destination), s->destination_length) < 0)
            log_line("Failed to send mDNS query: " + errno_text());
    }

    log_line("Reading mDNS query replies");
    std::vector<pollfd> fds;
    for (const auto& s : sockets)
        fds.push_back({s->socket->fd(), POLLIN, 0});
    std::vector<uint8_t> buffer(kMaxPacket);
    const auto timeout = std::chrono::milliseconds(timeout_ms);
    // A stream of replies keeps the query open, but never beyond this: a host
    // that keeps sending cannot hold discovery forever.
    const auto hard_end = clock::now() + timeout * kMaxQueryFactor;
    auto quiet_end = clock::now() + timeout;
    size_t replies = 0;
    for (;;) {
        const auto now = clock::now();
        const auto end = std::min(quiet_end, hard_end);
        if (now >= end)
            break;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log_line("poll() failed: " + errno_text());
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage from{};
            Arrival arrival;
            ssize_t n = receive_packet(fds[i].fd, buffer, from, arrival);
            if (n <= 0)
                continue;
            const auto* source = reinterpret_cast<const sockaddr*>(&from);
            if (const char* why = off_link(source, *sockets[i], arrival, m_port)) {
                log_line("Ignoring a reply from " + format_source(source) + ": " + why);
                continue;
            }
            ++replies;
            report_packet(buffer.data(), static_cast<size_t>(n), source);
            quiet_end = clock::now() + timeout;
        }
    }
    log_line("Read " + std::to_string(replies) + " mDNS " + (replies == 1 ? "reply" : "replies"));
    log_line("Closing " + std::to_string(sockets.size()) + " socket" +
             (sockets.size() == 1 ? "" : "s"));
}

}  // namespace mdns_cpp
