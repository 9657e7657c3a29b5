// Checks that the runner gives the suite what it promises: only loopback,
// multicast routed to it, nothing else reachable, and a display.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/hermetic.h"

namespace {

// Sends one datagram to a multicast group through loopback and expects it back on a second socket
// that has joined the group there.
TEST(HermeticRunner, MulticastLoopsBackOnLoopback) {
    KORVAN_REQUIRE_NETNS();
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    int one = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(korvan::test::free_udp_port()));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    mreq.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Picks loopback as the outgoing interface for multicast, to match the one on which rx joined.
    setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    sockaddr_in dst = addr;
    dst.sin_addr.s_addr = inet_addr("224.0.0.251");
    const char msg[] = "ping";
    ASSERT_EQ(sendto(tx, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
              static_cast<ssize_t>(sizeof msg));
    // A lost datagram then fails the test after 2 seconds instead of blocking it forever.
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16] = {};
    // The 5 bytes include the ending NUL, so buf is a proper string for the comparison.
    EXPECT_EQ(recv(rx, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof msg));
    EXPECT_STREQ(buf, "ping");
    close(rx);
    close(tx);
}

TEST(HermeticRunner, OutsideNamesDoNotResolve) {
    KORVAN_REQUIRE_NETNS();
    // A name other than localhost fails at once instead of leaving the machine.
    addrinfo* res = nullptr;
    EXPECT_NE(getaddrinfo("catalog.korvan.example", "443", nullptr, &res), 0);
    if (res)
        freeaddrinfo(res);
}

// The macro does the checking and skips the test when no display can be reached.
TEST(HermeticRunner, DisplayIsThere) {
    KORVAN_REQUIRE_DISPLAY();
    SUCCEED();
}

}  // namespace
