#pragma once
// What the lab's mDNS responders (its Dante modules' announcer and the
// replayed responder) share: a UDP socket that hears the mDNS group on
// loopback, and the loop that hands each question arriving there to its
// answerer. Only loopback joins the group, so nothing leaves the machine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace lab {

// A UDP socket on `port` (address reuse on, so that several responders and
// the program's querier share it), bound to `address` (null: any) and,
// when `join`, a member of 224.0.0.251 on loopback; -1 when a step fails.
int mdns_udp_socket(const char* address, uint16_t port, bool join);

// One question: the message as it came and where it came from.
struct MdnsQuestion {
    const uint8_t* data;
    std::size_t size;
    const sockaddr_in& from;
    socklen_t from_length;
};

// Until `stop` is set, hands each message on `fd` that is a question (a
// whole header, the QR bit clear) to `answer`; answers, ours included,
// come back on the group too and are passed over.
void answer_mdns_questions(int fd, const std::atomic<bool>& stop,
                           const std::function<void(const MdnsQuestion&)>& answer);

}  // namespace lab
