// The TFTP server on loopback: real clients (curl, busybox tftp) fetch files,
// and a raw UDP client sends what a hostile or broken client would.
#include "tftp/tftp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string random_bytes(size_t size, uint32_t seed = 7) {
    std::string data(size, '\0');
    for (auto& c : data) {
        // The unsigned arithmetic wraps at 32 bits, and the top byte is used because the low bits
        // of such a generator repeat after a few steps. Seed 7 becomes 1025555898, whose top byte
        // is 0x3D. Equal seeds give equal data, so a shorter run is the beginning of a longer one.
        seed = seed * 1664525 + 1013904223;
        c = static_cast<char>(seed >> 24);
    }
    return data;
}

std::string z(const std::string& s) {
    return s + '\0';
}
// Opcodes used below: 1 read request, 2 write request, 3 data, 4 acknowledgement, 5 error, 6
// option acknowledgement. The braces build the string from two characters, so the leading NUL is
// kept.
std::string op(int code) {
    return {'\0', static_cast<char>(code)};
}
// High byte first, as TFTP sends its numbers: 300 becomes 0x01, 0x2C. Used for block numbers and
// error codes alike.
std::string u16(int v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

const auto kModule = boost::asio::ip::make_address("127.0.0.1");
const auto kStranger = boost::asio::ip::make_address("127.0.0.2");

// A server on loopback that offers `images` to the module at 127.0.0.1.
class RunningServer {
public:
    explicit RunningServer(const std::vector<fs::path>& images,
                           tftp::server::Settings settings = tftp::server::Settings{}) {
        // Port 0 lets the system pick a free one, which tests read back through port(), so servers
        // can run side by side.
        m_server.emplace(m_io, 0, boost::asio::ip::address_v4::any(), settings);
        for (const auto& image : images)
            m_server->allow(image, kModule);
        // Comes after all offers and before run(): an io_context with nothing pending returns from
        // run() at once, and the thread would end.
        m_server->start();
        // From here on the server's handlers, and with them the callbacks in Settings, run on this
        // thread. What a callback shares with the test needs a lock.
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~RunningServer() {
        // The loop is stopped and its thread joined first, so no handler can be running when the
        // server is destroyed.
        m_io.stop();
        m_thread.join();
        m_server.reset();
    }
    int port() const { return m_server->local_endpoint().port(); }
    tftp::server& server() { return *m_server; }

private:
    // Declared before the server, which uses it, and so destroyed after it.
    boost::asio::io_context m_io;
    std::optional<tftp::server> m_server;
    std::thread m_thread;
};

// One UDP socket that keeps its local port for life. TFTP tells transfers apart by port, so each
// object counts as a client of its own, and it can send any bytes at all.
class UdpClient {
public:
    // `address` is the host the server will see as the sender. The port stays 0, so the system
    // chooses one.
    explicit UdpClient(const char* address = "127.0.0.1") {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~UdpClient() { ::close(m_fd); }
    void send(int port, const std::string& packet) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
    }
    // `port` is the sender's. It shows whether the request port or a transfer answered, and it is
    // where acknowledgements have to go.
    struct Packet {
        std::string bytes;
        int port;
    };
    // Nothing within the timeout gives nullopt, which some tests use as the sign that the server
    // has fallen silent.
    std::optional<Packet> receive(std::chrono::milliseconds timeout = 5s) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        // Larger than any UDP datagram can be, so no packet is cut short unnoticed.
        char buf[70000];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return std::nullopt;
        return Packet{std::string(buf, static_cast<size_t>(n)), ntohs(from.sin_port)};
    }

private:
    int m_fd = -1;
};

class TftpServerTest : public testing::Test {
protected:
    void SetUp() override {
        m_served = m_dir.path() / "served";
        fs::create_directories(m_served);
    }
    // Files meant to lie beside the image go through here; those outside the served folder are
    // written with m_dir directly.
    fs::path put(const std::string& name, const std::string& data) {
        return m_dir.write("served/" + name, data);
    }
    korvan::test::TempDir m_dir{"korvan-tftp"};
    fs::path m_served;
};

TEST_F(TftpServerTest, CurlFetchesFilesEqualToTheirSource) {
    KORVAN_REQUIRE_NETNS();
    const std::string data = random_bytes(300000);
    put("fw.bin", data);
    // Exactly four blocks of 512 bytes. A transfer ends with a block shorter than the block size,
    // so here a fifth, empty one has to follow or the client would wait for more.
    put("exact.bin", random_bytes(512 * 4));
    RunningServer server({m_served / "fw.bin", m_served / "exact.bin"});
    struct Case {
        std::string file;
        std::vector<std::string> options;
    };
    // 300000 bytes take 586 blocks of 512, the last with 480 bytes, but only five of 65464. With
    // --tftp-no-options the server has to send data at once, without acknowledging options first.
    const std::vector<Case> cases = {
        {"fw.bin", {}},
        {"fw.bin", {"--tftp-blksize", "1468"}},
        {"fw.bin", {"--tftp-blksize", "65464"}},
        {"fw.bin", {"--tftp-no-options"}},
        {"exact.bin", {"--tftp-no-options"}},
    };
    for (const auto& c : cases) {
        const auto out = m_dir.path() / "out.bin";
        // Removed before each fetch, so that the file of the previous case cannot pass for this
        // one's.
        fs::remove(out);
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("tftp://127.0.0.1:" + std::to_string(server.port()) + "/" + c.file);
        argv.insert(argv.end(), {"-o", out.string()});
        std::string output;
        ASSERT_EQ(korvan::test::run_command(argv, &output), 0) << c.file << ": " << output;
        // Compared inside EXPECT_TRUE so that a mismatch does not print both files in full.
        EXPECT_TRUE(korvan::test::read_file(out) == korvan::test::read_file(m_served / c.file))
            << c.file << " " << (c.options.empty() ? "" : c.options[0]);
    }
}

TEST_F(TftpServerTest, BusyboxFetchesWithAndWithoutBlockSize) {
    KORVAN_REQUIRE_NETNS();
    const std::string data = random_bytes(200000, 3);
    put("fw.bin", data);
    // An empty file still takes one data block, with nothing in it, which both starts and ends the
    // transfer.
    put("empty.bin", "");
    RunningServer server({m_served / "fw.bin", m_served / "empty.bin"});
    struct Case {
        std::string file;
        std::vector<std::string> options;
    };
    // (curl cannot fetch an empty file from any server, so busybox covers it.)
    for (const auto& [file, options] :
         std::vector<Case>{{"fw.bin", {}}, {"fw.bin", {"-b", "8192"}}, {"empty.bin", {}}}) {
        const auto out = m_dir.path() / "bb.bin";
        fs::remove(out);
        std::vector<std::string> argv = {"busybox", "tftp", "-g", "-r", file, "-l", out.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(server.port())});
        std::string output;
        ASSERT_EQ(korvan::test::run_command(argv, &output), 0) << file << ": " << output;
        EXPECT_TRUE(korvan::test::read_file(out) == korvan::test::read_file(m_served / file))
            << file;
    }
}

TEST_F(TftpServerTest, BlockNumbersWrapAfter65535) {
    KORVAN_REQUIRE_NETNS();
    // 524388 bytes in blocks of 8 make 65549 blocks, more than the 16-bit block number can count.
    // Modulo 65536 the last one, with 4 bytes, is number 13.
    const std::string data = random_bytes(65536 * 8 + 100, 11);
    put("wrap.bin", data);
    RunningServer server({m_served / "wrap.bin"});
    const auto out = m_dir.path() / "wrap.out";
    std::string output;
    ASSERT_EQ(
        korvan::test::run_command(
            {"curl", "-sS", "--max-time", "120", "--tftp-blksize", "8",
             "tftp://127.0.0.1:" + std::to_string(server.port()) + "/wrap.bin", "-o", out.string()},
            &output),
        0)
        << output;
    EXPECT_TRUE(korvan::test::read_file(out) == data);
}

// Everything but the offered image, to anyone, and the image to anyone but
// its module: a TFTP error each, and a line in the log.
TEST_F(TftpServerTest, RefusesWithATftpErrorAndLogsEachRequest) {
    KORVAN_REQUIRE_NETNS();
    put("fw.bin", "image");
    put("fpga.bin", "the FPGA's image, beside");
    put("KorvanUpdater.log", "the run log, beside");
    put("updates.sqlite", "the journal, beside");
    put("sub/part.bin", "below");
    m_dir.write("secret.txt", "secret");
    fs::create_symlink(m_dir.path() / "secret.txt", m_served / "link");
    fs::create_symlink(m_served / "fw.bin", m_served / "link-to-image");
    RunningServer server({m_served / "fw.bin"});
    // `read_request` says whether the packet gets far enough to be logged as a read request; it
    // feeds the counts at the end.
    struct Case {
        const char* from;
        std::string packet;
        int code;
        std::string message;
        bool read_request;
    };
    const std::string image = (m_served / "fw.bin").string();
    // A file that exists beside the image gets the same answer as one that does not, so a reply
    // gives away nothing about the folder. Even link-to-image is not found, as it is not the name
    // offered. From another host the image itself is an access violation.
    const std::vector<Case> cases = {
        {"127.0.0.1", op(1) + z("missing.bin") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z("fpga.bin") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z((m_served / "fpga.bin").string()) + z("octet"), 1, "File not found",
         true},
        {"127.0.0.1", op(1) + z("KorvanUpdater.log") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z("updates.sqlite") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z("sub/part.bin") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z("sub/../fw.bin") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z("link-to-image") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(2) + z("fw.bin") + z("octet"), 4,
         "Only read requests are supported by this Server", false},
        {"127.0.0.1", op(1) + z("fw.bin") + z("netascii"), 0,
         "Only octect mode is supported by this Server", true},
        {"127.0.0.1", op(1) + z("../secret.txt") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z((m_dir.path() / "secret.txt").string()) + z("octet"), 1,
         "File not found", true},
        {"127.0.0.1", op(1) + z("/etc/passwd") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + z("link") + z("octet"), 1, "File not found", true},
        {"127.0.0.1", op(1) + "fw.bin", 4, "Malformed request", false},
        {"127.0.0.1", op(4) + u16(1), 4, "Illegal TFTP operation", false},
        // The image itself, asked for by a host it is not offered to.
        {"127.0.0.2", op(1) + z("fw.bin") + z("octet"), 2, "Access violation", true},
        {"127.0.0.2", op(1) + z(image) + z("octet"), 2, "Access violation", true},
        {"127.0.0.3", op(1) + z("fw.bin") + z("octet") + z("timeout") + z("255"), 2,
         "Access violation", true},
    };
    // Filled on the thread of the second server, hence the mutex. Both are declared before that
    // server, so they outlive its thread.
    std::vector<std::string> log;
    std::mutex log_mutex;
    tftp::server::Settings settings;
    settings.log = [&](const std::string& line) {
        std::lock_guard lock(log_mutex);
        log.push_back(line);
    };
    // The same cases against a server that logs to its owner.
    RunningServer logged({m_served / "fw.bin"}, settings);
    // The first server was given no log callback; its lines are expected on stdout and counted
    // there.
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        // A new client for each case, so a late reply to an earlier case cannot be taken for this
        // one's.
        UdpClient client(c.from);
        client.send(server.port(), c.packet);
        auto reply = client.receive();
        ASSERT_TRUE(reply) << c.message;
        EXPECT_EQ(reply->bytes, op(5) + u16(c.code) + z(c.message)) << c.from << " " << c.packet;
        // A refusal comes from the request port itself: no transfer, and so no port of its own, is
        // opened for it.
        EXPECT_EQ(reply->port, server.port());
        client.send(logged.port(), c.packet);
        ASSERT_TRUE(client.receive()) << c.message;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    auto count = [&out](const std::string& what) {
        size_t lines = 0;
        // Moving on by one character after each hit keeps the search from finding the same place
        // again.
        for (size_t pos = 0; (pos = out.find(what, pos)) != std::string::npos; ++pos)
            ++lines;
        return lines;
    };
    // 16 of the 19 cases are read requests; the write request, the malformed one and the
    // acknowledgement are not.
    const auto read_requests = static_cast<size_t>(
        std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.read_request; }));
    EXPECT_EQ(count("INFO: Read request "), read_requests);
    EXPECT_EQ(count("INFO: Refused request from "), cases.size());
    EXPECT_EQ(count("(no image is offered to this host)"), 3u) << out;
    // The second server is still running, so its log is read under the lock.
    std::lock_guard lock(log_mutex);
    EXPECT_EQ(static_cast<size_t>(std::count_if(log.begin(), log.end(),
                                                [](const std::string& line) {
                                                    return line.starts_with(
                                                        "INFO: Refused request from ");
                                                })),
              cases.size());
}

TEST_F(TftpServerTest, AcknowledgesOptionsAndSendsFromItsOwnTransferId) {
    KORVAN_REQUIRE_NETNS();
    const std::string data = random_bytes(3000);
    put("fw.bin", data);
    RunningServer server({m_served / "fw.bin"});
    UdpClient client;
    // A tsize of 0 asks for the size, and 3000 comes back. The option foo is unknown and must be
    // left out of the answer without spoiling the others, which keep the order of the request.
    client.send(server.port(), op(1) + z("fw.bin") + z("octet") + z("blksize") + z("1024") +
                                   z("tsize") + z("0") + z("timeout") + z("2") + z("foo") + z("1"));
    auto oack = client.receive();
    ASSERT_TRUE(oack);
    EXPECT_EQ(oack->bytes,
              op(6) + z("blksize") + z("1024") + z("tsize") + z("3000") + z("timeout") + z("2"));
    // The transfer has a port of its own, its transfer ID. Everything the client sends from now on
    // goes there and not to the request port.
    EXPECT_NE(oack->port, server.port());
    const int tid = oack->port;

    // A stranger writing to the transfer's port is told off; the transfer goes on.
    UdpClient stranger;
    // This client has the same address as the real one and differs only in its port, so the server
    // has to compare both.
    stranger.send(tid, op(4) + u16(0));
    auto scolding = stranger.receive();
    ASSERT_TRUE(scolding);
    EXPECT_EQ(scolding->bytes, op(5) + u16(5) + z("Unknown transfer ID"));

    std::string received;
    // Acknowledging block 0 accepts the options and brings block 1; each further acknowledgement
    // brings the next. The 3000 bytes arrive as 1024, 1024 and 952, and the short third block ends
    // the file.
    for (int block = 1; block <= 3; ++block) {
        client.send(tid, op(4) + u16(block - 1));
        auto packet = client.receive();
        ASSERT_TRUE(packet);
        ASSERT_EQ(packet->bytes.substr(0, 4), op(3) + u16(block));
        received += packet->bytes.substr(4);
    }
    EXPECT_EQ(received, data);
    client.send(tid, op(4) + u16(3));
}

TEST_F(TftpServerTest, RetransmitsWithoutAcknowledgementThenGivesUp) {
    KORVAN_REQUIRE_NETNS();
    put("fw.bin", random_bytes(2000));
    tftp::server::Settings settings;
    // A short timeout keeps the test quick. The 1 s of silence that ends the loop below is ten
    // times as long, so a pause between two copies is not taken for the end.
    settings.default_timeout = 100ms;
    settings.max_tries = 3;
    RunningServer server({m_served / "fw.bin"}, settings);
    UdpClient client;
    client.send(server.port(), op(1) + z("fw.bin") + z("octet"));
    int copies = 0;
    while (auto packet = client.receive(1s)) {
        EXPECT_EQ(packet->bytes.substr(0, 4), op(3) + u16(1));
        ++copies;
        // Stops the test if the server never gives up; the loop would otherwise go on as long as
        // copies arrive.
        ASSERT_LE(copies, 3);
    }
    // max_tries counts the first sending too: one original and two repeats.
    EXPECT_EQ(copies, 3);

    // The server still serves the next client.
    const auto out = m_dir.path() / "after.bin";
    ASSERT_EQ(
        korvan::test::run_command({"curl", "-sS", "--max-time", "30",
                                   "tftp://127.0.0.1:" + std::to_string(server.port()) + "/fw.bin",
                                   "-o", out.string()}),
        0);
    EXPECT_EQ(fs::file_size(out), 2000u);
}

TEST_F(TftpServerTest, APortInUseFailsAtConstruction) {
    KORVAN_REQUIRE_NETNS();
    put("fw.bin", "image");
    // Holds its port on all addresses, so a second server on the same port clashes even though it
    // asks for loopback only.
    RunningServer first({m_served / "fw.bin"});
    // Never run: the port has to be taken, and the offers checked, in the calls themselves and not
    // later in a handler.
    boost::asio::io_context io;
    EXPECT_THROW(tftp::server(io, static_cast<uint16_t>(first.port()),
                              boost::asio::ip::address_v4::loopback()),
                 boost::system::system_error);
    // Only a file can be offered.
    tftp::server server(io, 0, boost::asio::ip::address_v4::loopback());
    EXPECT_THROW(server.allow(m_dir.path() / "missing", kModule), std::runtime_error);
    EXPECT_THROW(server.allow(m_served, kModule), std::runtime_error);
}

}  // namespace

// One server for several flashers at once: each module fetches its own image
// side by side with the other; neither gets the other's, and an image whose
// offer was revoked is served no more.
TEST_F(TftpServerTest, ServesSeveralModulesAtOnce) {
    KORVAN_REQUIRE_NETNS();
    const fs::path a = m_dir.path() / "a";
    const fs::path b = m_dir.path() / "b";
    const std::string first = random_bytes(200000);
    const std::string second = random_bytes(150000);
    m_dir.write("a/dante-a.dnt", first);
    m_dir.write("b/dante-b.dnt", second);
    boost::asio::io_context io;
    tftp::server server(io, 0, boost::asio::ip::address_v4::any());
    // allow() returns the handle that revoke() takes. Offers are counted one by one: the second
    // offer of image b to the same host has its own handle and outlives the revoking of the first.
    const auto module_a = server.allow(a / "dante-a.dnt", kModule);
    const auto module_b = server.allow(b / "dante-b.dnt", kStranger);
    const auto again_b = server.allow(b / "dante-b.dnt", kStranger);  // a second flasher
    server.start();
    // Use only EXPECT checks from here to join(): a failing ASSERT would return early, and
    // destroying a std::thread that was not joined ends the program.
    std::thread loop([&io] { io.run(); });
    const int port = server.local_endpoint().port();
    // --interface sets the address curl sends from, which is how one machine plays two modules.
    // The result is curl's exit code, 0 for a complete fetch.
    auto fetch = [&](const char* from, const std::string& name, const fs::path& out) {
        std::string output;
        return korvan::test::run_command(
            {"curl", "-sS", "--max-time", "30", "--interface", from,
             "tftp://127.0.0.1:" + std::to_string(port) + "/" + name, "-o", out.string()},
            &output);
    };
    int code_a = -1;
    int code_b = -1;
    {
        // Both jthreads join at the end of this block, so the two codes are set before they are
        // checked.
        std::jthread fetch_a(
            [&] { code_a = fetch("127.0.0.1", "dante-a.dnt", m_dir.path() / "got-a"); });
        std::jthread fetch_b(
            [&] { code_b = fetch("127.0.0.2", "dante-b.dnt", m_dir.path() / "got-b"); });
    }
    EXPECT_EQ(code_a, 0);
    EXPECT_EQ(code_b, 0);
    EXPECT_TRUE(korvan::test::read_file(m_dir.path() / "got-a") == first);
    EXPECT_TRUE(korvan::test::read_file(m_dir.path() / "got-b") == second);
    // Each host asks for the other's image, once by bare name and once by full path; neither may
    // work.
    EXPECT_NE(fetch("127.0.0.2", "dante-a.dnt", m_dir.path() / "crossed"), 0);
    EXPECT_NE(fetch("127.0.0.1", (b / "dante-b.dnt").string(), m_dir.path() / "crossed"), 0);
    // curl may leave an empty output file after a failure, so only a file with content counts
    // against the server.
    EXPECT_FALSE(fs::exists(m_dir.path() / "crossed") &&
                 fs::file_size(m_dir.path() / "crossed") > 0);
    server.revoke(module_a);
    EXPECT_NE(fetch("127.0.0.1", "dante-a.dnt", m_dir.path() / "gone"), 0);
    server.revoke(module_b);
    EXPECT_EQ(fetch("127.0.0.2", "dante-b.dnt", m_dir.path() / "still"), 0);  // offered once more
    server.revoke(again_b);
    EXPECT_NE(fetch("127.0.0.2", "dante-b.dnt", m_dir.path() / "gone-b"), 0);
    // After stop() and join() no handler runs any more, so the server and then the io_context can
    // be destroyed.
    io.stop();
    loop.join();
}

// Requests that are never acknowledged, asking the longest timeout there is,
// from the module's own address and from another: the server keeps a few
// transfers at most, so the process keeps its descriptors, and the module
// still gets its image afterwards.
TEST_F(TftpServerTest, AFloodOfUnansweredRequestsHoldsNoMoreThanAFewSockets) {
    KORVAN_REQUIRE_NETNS();
    const std::string data = random_bytes(100000, 5);
    put("fw.bin", data);
    tftp::server::Settings settings;
    // Takes the log lines and drops them, which keeps over a thousand of them out of the test's
    // output.
    settings.log = [](const std::string&) {};
    RunningServer server({m_served / "fw.bin"}, settings);
    // The server runs inside the test's own process, so its sockets and open files show up in this
    // count.
    auto open_descriptors = [] {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    };
    const std::string request =
        op(1) + z("fw.bin") + z("octet") + z("timeout") + z("255") + z("blksize") + z("512");
    UdpClient module;
    UdpClient stranger("127.0.0.2");
    // Taken with the server running and both clients open, so what is added later comes from the
    // transfers.
    const size_t before = open_descriptors();
    size_t most = 0;
    // 1200 requests in all. Every fiftieth round pauses briefly, giving the server time to open
    // what it will, and keeps the highest count seen.
    for (int i = 0; i < 600; ++i) {
        module.send(server.port(), request);
        stranger.send(server.port(), request);
        if (i % 50 == 0) {
            std::this_thread::sleep_for(10ms);
            most = std::max(most, open_descriptors());
        }
    }
    // Let the server take in what is queued.
    std::this_thread::sleep_for(300ms);
    most = std::max(most, open_descriptors());
    // The limit is per image and one image is offered, so it bounds the whole server here. The
    // stranger's requests must not open a transfer at all.
    EXPECT_LE(server.server().sessions(), settings.max_sessions_per_image);
    // A transfer holds its socket and its file; the count itself holds one.
    EXPECT_LE(most, before + 2 * settings.max_sessions_per_image + 1)
        << "descriptors before: " << before;
    // The long timeout was not taken: no OACK names it.
    while (auto reply = module.receive(50ms))
        EXPECT_EQ(reply->bytes.find(z("timeout")), std::string::npos);

    const auto out = m_dir.path() / "after.bin";
    std::string output;
    ASSERT_EQ(
        korvan::test::run_command(
            {"curl", "-sS", "--max-time", "30",
             "tftp://127.0.0.1:" + std::to_string(server.port()) + "/fw.bin", "-o", out.string()},
            &output),
        0)
        << output;
    EXPECT_TRUE(korvan::test::read_file(out) == data);
}

// A module's fetch taken one block at a time, so that a test holds many
// transfers open at once, each acknowledged as far as it got.
class StepwiseFetch {
public:
    StepwiseFetch(int port, const std::string& name) {
        // Sent without options, so data comes at once in blocks of 512 bytes, which step() relies
        // on to recognise the last one.
        m_client.send(port, op(1) + z(name) + z("octet"));
    }
    // Takes the next block and acknowledges it; false once the transfer
    // ended, by its last block or by an error packet (kept in error()).
    bool step() {
        while (!m_done) {
            const auto packet = m_client.receive(5s);
            // Five seconds of silence end the fetch with an error instead of leaving the test
            // hanging.
            if (!packet) {
                m_error = "no answer";
                m_done = true;
                break;
            }
            if (packet->bytes.substr(0, 2) != op(3)) {
                // An error packet has two bytes of opcode and two of code before its text; the
                // closing NUL is dropped so that error() can be printed and compared.
                m_error = packet->bytes.size() > 4 ? packet->bytes.substr(4) : "bad packet";
                std::erase(m_error, '\0');
                m_done = true;
                break;
            }
            // char may be signed, so without the casts a byte of 0x80 or more would turn negative
            // and spoil the number. 0x01, 0x2C gives 300.
            const int block = (static_cast<uint8_t>(packet->bytes[2]) << 8) |
                              static_cast<uint8_t>(packet->bytes[3]);
            // A repeated block is acknowledged again but not stored again, so its bytes enter the
            // data once. The answer goes to the port the block came from, which is the transfer's.
            m_client.send(packet->port, op(4) + u16(block));
            if (block != m_next)
                continue;  // a copy sent again before the acknowledgement came
            ++m_next;
            m_data += packet->bytes.substr(4);
            // Four header bytes and 512 of data make a full packet; anything shorter is the last.
            // A false from step() is thus also the normal end, and only error() tells it from a
            // failure.
            m_done = packet->bytes.size() < 516;
            return !m_done;
        }
        return false;
    }
    const std::string& data() const { return m_data; }
    const std::string& error() const { return m_error; }

private:
    UdpClient m_client;
    int m_next = 1;
    // Once set, step() returns false without touching the socket, so it may be called on a
    // finished fetch.
    bool m_done = false;
    std::string m_data;
    std::string m_error;
};

// A rack of sixteen modules, each offered its own image, fetching at the
// same time: every one gets its transfer, even with a flood of unanswered
// requests for the first image from its host meanwhile, and every image
// arrives whole.
TEST_F(TftpServerTest, EveryModuleOfARackFetchesAtOnce) {
    KORVAN_REQUIRE_NETNS();
    constexpr int kModules = 16;
    tftp::server::Settings settings;
    settings.log = [](const std::string&) {};
    std::vector<fs::path> images;
    std::vector<std::string> contents;
    for (int k = 0; k < kModules; ++k) {
        // From 1800 to 3300 bytes, so the transfers take between 4 and 7 blocks and end at
        // different times. The seeds differ too, so an image sent to the wrong fetch would be
        // noticed.
        contents.push_back(random_bytes(1800 + 100 * k, 20 + k));
        images.push_back(put("dante-" + std::to_string(k) + ".dnt", contents.back()));
    }
    RunningServer server(images, settings);
    std::vector<std::unique_ptr<StepwiseFetch>> fetches;
    for (int k = 0; k < kModules; ++k) {
        fetches.push_back(
            std::make_unique<StepwiseFetch>(server.port(), "dante-" + std::to_string(k) + ".dnt"));
        // Every image is longer than one block, so step() must return true here. Each fetch then
        // waits with its transfer open, until all sixteen are open together.
        ASSERT_TRUE(fetches.back()->step()) << "module " << k << ": " << fetches.back()->error();
    }
    // Same address as the modules but another port, and it never reads or acknowledges, so each
    // transfer it gets stays open until the server gives up on it.
    UdpClient flood;
    for (int i = 0; i < 50; ++i)
        flood.send(server.port(), op(1) + z("dante-0.dnt") + z("octet"));
    // Takes one block from each fetch in turn. step() must stand before `more`: the other way
    // round, || would skip every fetch after the first that still had data.
    for (bool more = true; more;) {
        more = false;
        for (auto& fetch : fetches)
            more = fetch->step() || more;
    }
    for (int k = 0; k < kModules; ++k) {
        EXPECT_EQ(fetches[k]->error(), "") << "module " << k;
        EXPECT_TRUE(fetches[k]->data() == contents[k]) << "module " << k;
    }
}

// The owner learns how every transfer ended, and how much of its file the
// client acknowledged: a whole fetch, one the client broke off, one it left.
TEST_F(TftpServerTest, TellsItsOwnerHowEachTransferEnded) {
    KORVAN_REQUIRE_NETNS();
    const std::string data = random_bytes(300000, 11);
    const auto file = put("fw.bin", data);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<tftp::TransferEnd> ends;
    tftp::server::Settings settings;
    // Lets the transfer that is left alone below end well within the 10 seconds that next_end()
    // waits.
    settings.default_timeout = 100ms;
    settings.max_tries = 2;
    // Called on the server's thread, so the list is only touched under the lock, here and in
    // next_end().
    settings.transfer_ended = [&](const tftp::TransferEnd& end) {
        std::lock_guard lock(mutex);
        ends.push_back(end);
        changed.notify_all();
    };
    RunningServer server({file}, settings);
    // Waits for an end to be reported and takes the oldest off the list, so each block below sees
    // its own. The condition is checked before waiting, so an end that came earlier is not missed.
    auto next_end = [&]() -> std::optional<tftp::TransferEnd> {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return !ends.empty(); }))
            return std::nullopt;
        auto end = ends.front();
        ends.erase(ends.begin());
        return end;
    };
    {
        SCOPED_TRACE("a whole fetch");
        const auto out = m_dir.path() / "out.bin";
        ASSERT_EQ(korvan::test::run_command(
                      {"curl", "-sS", "--max-time", "30", "--tftp-blksize", "1468",
                       "tftp://127.0.0.1:" + std::to_string(server.port()) + "/fw.bin", "-o",
                       out.string()}),
                  0);
        const auto end = next_end();
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->complete);
        EXPECT_EQ(end->size, data.size());
        EXPECT_EQ(end->acknowledged, data.size());
        EXPECT_EQ(end->file, fs::canonical(file));
        EXPECT_EQ(end->client.address().to_string(), "127.0.0.1");
    }
    {
        SCOPED_TRACE("broken off by the client after two blocks");
        UdpClient client;
        client.send(server.port(), op(1) + z("fw.bin") + z("octet") + z("blksize") + z("1024"));
        auto oack = client.receive();
        ASSERT_TRUE(oack);
        const int tid = oack->port;
        // Acknowledging 0 accepts the options and brings block 1, 1 brings block 2, and the 2 sent
        // after the loop brings block 3. The client then sends an error instead of acknowledging
        // 3, so 2 * 1024 = 2048 bytes count although three blocks were sent.
        for (int block = 0; block < 2; ++block) {
            client.send(tid, op(4) + u16(block));
            ASSERT_TRUE(client.receive());
        }
        client.send(tid, op(4) + u16(2));
        ASSERT_TRUE(client.receive());
        client.send(tid, op(5) + u16(0) + z("stop"));
        const auto end = next_end();
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->complete);
        EXPECT_EQ(end->acknowledged, 2048u);
    }
    {
        SCOPED_TRACE("left without an acknowledgement");
        UdpClient client;
        // The first block is sent but never acknowledged: what counts is what the client
        // confirmed, so the result is 0 and not 512.
        client.send(server.port(), op(1) + z("fw.bin") + z("octet"));
        const auto end = next_end();
        ASSERT_TRUE(end);
        EXPECT_FALSE(end->complete);
        EXPECT_EQ(end->acknowledged, 0u);
    }
}
