// The telnet client against a scripted TCP peer (exact bytes both ways) and
// against busybox telnetd.
#include "flash/dante/telnet_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "flash/dante/tcp_peer.h"
#include "support/error_of.h"
#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using korvan::test::error_of;

namespace {

using korvan::test::TcpPeer;
using simple_telnet_client::SocketConnectionError;
using simple_telnet_client::TelnetClient;

// These are the Telnet protocol's own byte values: a negotiation is IAC, one verb and one option
// number.
const char IAC = '\xff', DO = '\xfd', DONT = '\xfe', WILL = '\xfb', WONT = '\xfc';
const char ECHO = 1, SGA = 3, NAWS = 31;

// The braces build a three-byte string by length, so cmd(DO, ECHO) is FF FD 01 and an option of
// zero would not cut it short.
std::string cmd(char verb, char option) {
    return {IAC, verb, option};
}

TEST(TelnetClient, RefusesEveryOptionAndReturnsThePromptAfterTheNegotiation) {
    KORVAN_REQUIRE_NETNS();
    TcpPeer peer;
    TelnetClient client("127.0.0.1", std::to_string(peer.port()), 5, 2048);
    peer.send(cmd(DO, ECHO) + cmd(WILL, ECHO) + cmd(DO, NAWS) + cmd(WILL, SGA) + "login: ");
    EXPECT_EQ(client.response(), "login: ");
    // Four requests need four answers of three bytes each, hence 12.
    const std::string answers = peer.received(12);
    std::set<std::string> got;
    // The answers are cut into groups of three and put in a set, so their order does not matter.
    // The bound skips a tail shorter than three bytes.
    for (size_t i = 0; i + 3 <= answers.size(); i += 3)
        got.insert(answers.substr(i, 3));
    // A refusal mirrors the request: DO is answered with WONT, and WILL with DONT, for the same
    // option.
    EXPECT_EQ(got, (std::set<std::string>{cmd(WONT, ECHO), cmd(DONT, ECHO), cmd(WONT, NAWS),
                                          cmd(DONT, SGA)}));
}

TEST(TelnetClient, SendsByte255DoubledAndKeepsTextAroundProtocolBytes) {
    KORVAN_REQUIRE_NETNS();
    TcpPeer peer;
    TelnetClient client("127.0.0.1", std::to_string(peer.port()), 5, 2048);
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one: "\xffb" would be a single escape.
    client.execute(
        std::string("a\xff"
                    "b\r\n"));
    // Byte 255 introduces Telnet commands, so as data it goes out twice: the five bytes given to
    // execute() become six.
    EXPECT_EQ(peer.received(6), std::string("a\xff\xff"
                                            "b\r\n"));
    // A no-operation command between two runs of text loses neither run.
    peer.send(std::string("abc") + IAC + '\xf1' + "def");
    // Both runs must come back joined, with the two command bytes between them removed.
    EXPECT_EQ(client.response(), "abcdef");
}

// Subnegotiations of options that are off are ignored, whole or split over
// two segments, and the text around them still arrives.
TEST(TelnetClient, IgnoresUnsolicitedSubnegotiations) {
    KORVAN_REQUIRE_NETNS();
    // IAC SB opens a subnegotiation and IAC SE closes it; the bytes between them belong to the
    // option.
    const char SB = '\xfa', SE = '\xf0', TTYPE = 24, NEW_ENVIRON = 39, SEND = 1;
    const std::string ttype_send = {IAC, SB, TTYPE, SEND, IAC, SE};
    struct Case {
        const char* name;
        std::vector<std::string> segments;
    };
    // Brace lists keep the zero bytes of the window size case, which a C string would end at. In
    // the split case the first segment stops inside the subnegotiation, so the client has to
    // remember its parsing state until the second one arrives.
    const Case cases[] = {
        {"terminal type", {ttype_send + "login: "}},
        {"environment", {std::string{IAC, SB, NEW_ENVIRON, SEND, IAC, SE} + "login: "}},
        {"window size", {std::string{IAC, SB, NAWS, 0, 80, 0, 24, IAC, SE} + "login: "}},
        {"unknown option", {std::string("lo") + IAC + SB + '\x63' + "xyz" + IAC + SE + "gin: "}},
        {"split", {std::string{IAC, SB, TTYPE}, std::string{SEND, IAC, SE} + "login: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and client for each case keep parsing state and received bytes from carrying
        // over.
        TcpPeer peer;
        TelnetClient client("127.0.0.1", std::to_string(peer.port()), 5, 2048);
        std::string text;
        for (const auto& segment : c.segments) {
            peer.send(segment);
            // response() is called after every segment, before the next is sent. For the first
            // half of the split case it must therefore return an empty text rather than wait for a
            // prompt.
            text += client.response();
        }
        EXPECT_EQ(text, "login: ");
        client.execute("korvan\r\n");
        // Nothing was answered to the subnegotiation: the name is the first byte out.
        EXPECT_EQ(peer.received(8), "korvan\r\n");
    }
}

TEST(TelnetClient, ReportsTimeoutAndClosedConnection) {
    KORVAN_REQUIRE_NETNS();
    TcpPeer peer;
    {
        // With a timeout of 0 and a peer that sends nothing, response() has to report the timeout
        // without a long wait.
        TelnetClient client("127.0.0.1", std::to_string(peer.port()), 0, 2048);
        EXPECT_EQ(error_of([&] { client.response(); }), "timeout occurred");
    }
    // A second peer is needed because each one accepts a single client.
    TcpPeer closing;
    TelnetClient client("127.0.0.1", std::to_string(closing.port()), 5, 2048);
    // close_client() waits for the accept first, so the connection is already shut down when
    // response() reads.
    closing.close_client();
    EXPECT_EQ(error_of([&] { client.response(); }), "connection has been closed.");
}

TEST(TelnetClient, ConnectionFailuresAreSocketConnectionErrors) {
    KORVAN_REQUIRE_NETNS();
    const int port = korvan::test::free_tcp_port();
    try {
        TelnetClient client("127.0.0.1", std::to_string(port), 1, 2048);
        FAIL() << "connected to a closed port";
    } catch (const SocketConnectionError& e) {
        // Nothing listens on the chosen port, so the loopback connect is refused at once and the
        // message carries the system's error text.
        EXPECT_EQ(std::string(e.what()), "connect() failed: Connection refused");
    }
    try {
        // The .invalid domain is reserved and never resolves. Only the start of the message is
        // compared, which leaves the resolver's own wording free.
        TelnetClient client("no-such-host.invalid", "23", 1, 2048);
        FAIL() << "resolved a host that does not exist";
    } catch (const SocketConnectionError& e) {
        EXPECT_TRUE(
            std::string(e.what()).starts_with("getaddrinfo() failed: no-such-host.invalid "))
            << e.what();
    }
}

TEST(TelnetClient, TalksToBusyboxTelnetd) {
    KORVAN_REQUIRE_NETNS();
    if (!korvan::test::have_program("busybox"))
        GTEST_SKIP() << "busybox is not installed";
    korvan::test::TempDir dir;
    const auto script = dir.write("login.sh",
                                  "#!/bin/sh\n"
                                  "printf 'login: '\n"
                                  "read -r name\n"
                                  "printf 'hello %s\\n' \"$name\"\n");
    // telnetd runs the script as its login program, so the file must be executable.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const int port = korvan::test::free_tcp_port();
    korvan::test::Subprocess telnetd({"busybox", "telnetd", "-F", "-b", "127.0.0.1", "-p",
                                      std::to_string(port), "-l", script.string()});
    // telnetd needs a moment to start listening; a client made earlier would be refused.
    ASSERT_TRUE(korvan::test::wait_for_tcp_port(port));
    TelnetClient client("127.0.0.1", std::to_string(port), 5, 2048);
    std::string text;
    // The prompt may arrive in pieces or after negotiation bytes, so the text is collected until
    // it is complete. If it never comes, the exception response() throws on a timeout ends the
    // loop.
    while (text.find("login: ") == std::string::npos)
        text += client.response();
    client.execute("korvan\r\n");
    // The search starts afresh for the greeting. An echo of the typed name alone does not match,
    // since "hello " has to come before it.
    text.clear();
    while (text.find("hello korvan") == std::string::npos)
        text += client.response();
}

}  // namespace
