/*
 * Drives CurlClient against file URLs, a local HTTP server and a socket that does not answer, and
 * checks both the bytes that reach the output stream and the way each failure is reported. A
 * finished HTTP exchange gives a return code, while a broken, refused or cancelled transfer
 * throws. Tests that need the network skip themselves outside the private namespace. Several tests
 * keep one client for all their requests, so a failure that spoiled its handle would show in the
 * next request.
 */
#include "transfer/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/url.h"

namespace {

using korvan::test::HttpServer;
using korvan::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drops whatever was downloaded and hands back the error text. When nothing is thrown the result
// is "no exception", which fails the callers' StartsWith checks instead of passing unnoticed.
std::string download_error(CurlClient& client, const std::string& url) {
    std::ostringstream out;
    try {
        client.get_contents(url, out);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

TEST(CurlClient, LocalFiles) {
    TempDir dir;
    // The length is given because the content holds a NUL: 8 + 1 + 5 + 1 = 15 bytes. Without it
    // the string would end after "firmware".
    const std::string content("firmware\0bytes\xff", 15);
    const auto file = dir.write("fw.bin", content);
    CurlClient client;

    std::ostringstream out;
    EXPECT_EQ(client.get_contents(path_to_file_url(file), out), 0);
    EXPECT_EQ(out.str(), content);

    EXPECT_THAT(download_error(client, path_to_file_url(dir / "missing.bin")),
                StartsWith("Download failed: "));
}

TEST(CurlClient, HttpStatusRedirectAndRefusedPort) {
    KORVAN_REQUIRE_NETNS();
    TempDir root;
    root.write("catalog/main.json", R"({"toolname": "Web"})");
    HttpServer server(root.path());
    CurlClient client;  // one handle for every request, as in the program

    std::ostringstream ok;
    EXPECT_EQ(client.get_contents(server.url("/catalog/main.json"), ok), 0);
    EXPECT_EQ(ok.str(), R"({"toolname": "Web"})");

    std::ostringstream missing;
    // An HTTP error status is a return value of 2, not an exception, because the exchange itself
    // went through.
    EXPECT_EQ(client.get_contents(server.url("/catalog/missing.json"), missing), 2);
    EXPECT_THAT(missing.str(), HasSubstr("404"));  // the error page is still written

    std::ostringstream redirected;
    EXPECT_EQ(client.get_contents(server.url("/redirect/catalog/main.json"), redirected), 0);
    EXPECT_EQ(redirected.str(), R"({"toolname": "Web"})");

    const auto requests = server.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /redirect/catalog/main.json 302"),
              requests.end());
    // Two, because the direct request and the followed redirect both end at this path; the 302 is
    // logged under its own path.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /catalog/main.json 200"), 2);

    const int closed = korvan::test::free_tcp_port();
    EXPECT_THAT(download_error(client, "http://127.0.0.1:" + std::to_string(closed) + "/x.json"),
                StartsWith("Download failed: "));

    // The handle is still good after a failed transfer.
    std::ostringstream again;
    EXPECT_EQ(client.get_contents(server.url("/catalog/main.json"), again), 0);
    EXPECT_EQ(again.str(), R"({"toolname": "Web"})");
}

// Over https a redirect may only lead to https: a document taken for having
// come over https must not have come over plain http after all.
TEST(CurlClient, HttpsRedirectsOnlyToHttps) {
    KORVAN_REQUIRE_NETNS();
    if (!korvan::test::have_program("openssl"))
        GTEST_SKIP() << "openssl is needed to make a test certificate";
    TempDir root;
    TempDir keys;
    root.write("catalog.json", R"({"toolname": "Web"})");
    const auto certificate = korvan::test::make_test_certificate(keys.path());
    HttpServer plain(root.path());
    HttpServer secure(root.path(), certificate.cert, certificate.key);
    CurlClient client;
    // The certificate is self-signed, so it serves as its own authority; without this the client
    // could not verify the server.
    client.set_certificate_authorities(certificate.cert.string());

    std::ostringstream direct;
    EXPECT_EQ(client.get_contents(secure.url("/catalog.json"), direct), 0);
    EXPECT_EQ(direct.str(), R"({"toolname": "Web"})");
    std::ostringstream within;
    EXPECT_EQ(client.get_contents(secure.url("/redirect/catalog.json"), within), 0);
    EXPECT_EQ(within.str(), R"({"toolname": "Web"})");

    const std::string down = "/to-http/" + std::to_string(plain.port()) + "/catalog.json";
    std::ostringstream refused;
    try {
        client.get_contents(secure.url(down), refused);
        ADD_FAILURE() << "followed a redirect from https to http";
    } catch (const TransferRefused& e) {
        EXPECT_EQ(std::string(e.what()), "Download failed: " + secure.url(down) + " redirects to " +
                                             plain.url("/catalog.json") + ", which is not https");
    }
    EXPECT_EQ(refused.str(), "");
    // An empty log shows that the redirect was refused before the plain server got a request. This
    // has to be checked before the request below, which does reach that server.
    EXPECT_TRUE(plain.requests().empty()) << "the plain http server was asked";

    // From plain http the same redirect is an ordinary one.
    std::ostringstream from_http;
    EXPECT_EQ(client.get_contents(plain.url(down), from_http), 0);
    EXPECT_EQ(from_http.str(), R"({"toolname": "Web"})");
}

// An answer over the request's limit stops as it arrives; what came before
// the limit is all that reaches the stream.
TEST(CurlClient, AnswersPastTheLimitAreStopped) {
    KORVAN_REQUIRE_NETNS();
    TempDir root;
    root.write("small.json", std::string(1000, ' '));
    HttpServer server(root.path());
    CurlClient client;
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and are refused at 999. The last two
    // paths are expected to exceed 200000 and 1048576 bytes.
    const struct {
        std::string path;
        std::uint64_t limit;
        bool refused;
    } cases[] = {
        {"/small.json", 1000, false},
        {"/small.json", 999, true},
        {"/endless/x", 200000, true},
        {"/huge/x", 1 << 20, true},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        const std::string url = server.url(c.path);
        if (!c.refused) {
            EXPECT_EQ(client.get_contents(url, out, c.limit), 0) << c.path;
            continue;
        }
        EXPECT_THROW(client.get_contents(url, out, c.limit), TransferRefused) << c.path;
        // At most, not exactly: the client may refuse before it has written everything the limit
        // allows.
        EXPECT_LE(out.str().size(), c.limit) << c.path;
    }
}

// A listening socket on loopback whose queue is full: further connection
// attempts get no answer at all, as from a host that is not there.
class SilentListener {
public:
    SilentListener() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Linux still queues a connection with a backlog of 0, so the fillers below are needed to
        // use up the room.
        listen(m_listener, 0);
        socklen_t length = sizeof address;
        // The bind left the port at 0, so the kernel chose one; it is read back for port() and for
        // the fillers' connects.
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int& fill : m_fillers) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang the
            // constructor. The results are ignored, as unfinished connects are expected here.
            fill = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fill, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~SilentListener() {
        for (int fill : m_fillers)
            close(fill);
        close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_fillers[4] = {-1, -1, -1, -1};
    int m_port = 0;
};

TEST(CurlClient, SlowStalledAndUnansweredTransfersEndWithTheirOwnError) {
    KORVAN_REQUIRE_NETNS();
    TempDir root;
    root.write("fw.bin", std::string(5000, 'x'));
    HttpServer server(root.path());
    SilentListener silent;
    CurlClient client;
    CurlClient::Timeouts quick;
    // Short limits keep the failing cases to about a second each; the same numbers appear in the
    // error texts expected below.
    quick.connect = std::chrono::seconds(1);
    quick.low_speed_time = std::chrono::seconds(1);
    quick.min_bytes_per_second = 100;
    client.set_timeouts(quick);

    // A slow but steady server is not given up; the user's cancel stops it.
    std::uint64_t seen = 0;
    // Returning false cancels the transfer: a report of 900 bytes lets it go on, one of 1000 or
    // more ends it. As the file has 5000 bytes, a last report below that proves it was cut off
    // midway.
    client.set_progress_handler([&](const std::string& url, std::uint64_t done, std::uint64_t) {
        EXPECT_EQ(url, server.url("/slow/fw.bin"));
        seen = done;
        return done < 1000;
    });
    std::ostringstream out;
    EXPECT_THROW(client.get_contents(server.url("/slow/fw.bin"), out), TransferCancelled);
    EXPECT_GE(seen, 1000u);
    EXPECT_LT(seen, 5000u);
    // The handler must go before the next requests: it expects the slow URL and would cancel the
    // final 5000-byte download.
    client.set_progress_handler({});

    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {server.url("/stall/fw.bin"),
         "Download failed: the server sent less than 100 bytes per second for 1 s"},
        {"http://127.0.0.1:" + std::to_string(silent.port()) + "/fw.bin",
         "Download failed: no connection to the server within 1 s"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(download_error(client, c.url), StartsWith(c.error)) << c.url;

    // The handle still works after each.
    std::ostringstream again;
    EXPECT_EQ(client.get_contents(server.url("/fw.bin"), again), 0);
    EXPECT_EQ(again.str().size(), 5000u);
}

TEST(CurlClient, WriteDataTakesEveryByte) {
    std::ostringstream out;
    char data[] = "abcdef";
    // 2 times 3 is 6 bytes. libcurl takes any other count from a write callback as a failed write
    // and aborts the transfer.
    EXPECT_EQ(write_data(data, 2, 3, &out), 6u);
    EXPECT_EQ(out.str(), "abcdef");
}

}  // namespace
