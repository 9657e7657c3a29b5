/*
 * Opens the UDP socket and runs the receive loop for mDNS questions. The loop calls the answerer
 * on its own thread, so a slow answer delays both the next question and the stop. Closing the
 * socket is left to the caller.
 */
#include "lab/mdns_responder/question_loop.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

namespace lab {

int mdns_udp_socket(const char* address, uint16_t port, bool join) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (address && ::inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Address reuse has to be set before bind, which would otherwise refuse a port another
    // responder holds.
    bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok && join) {
        ip_mreq group{};
        ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
        group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    if (!ok) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

void answer_mdns_questions(int fd, const std::atomic<bool>& stop,
                           const std::function<void(const MdnsQuestion&)>& answer) {
    pollfd p{fd, POLLIN, 0};
    uint8_t buffer[9000];
    while (!stop) {
        // The 20 ms limit lets the loop look at the stop flag while no message comes.
        if (::poll(&p, 1, 20) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 12 || (buffer[2] & 0x80))
            continue;
        // The question points into this loop's buffer, so an answerer has to copy whatever it
        // needs after returning.
        answer({buffer, static_cast<std::size_t>(n), from, length});
    }
}

}  // namespace lab
