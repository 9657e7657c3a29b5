#include "transfer/curl_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    EXPECT_EQ(client.get_contents(server.url("/catalog/missing.json"), missing), 2);
    EXPECT_THAT(missing.str(), HasSubstr("404"));  // the error page is still written

    std::ostringstream redirected;
    EXPECT_EQ(client.get_contents(server.url("/redirect/catalog/main.json"), redirected), 0);
    EXPECT_EQ(redirected.str(), R"({"toolname": "Web"})");

    const auto requests = server.requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /redirect/catalog/main.json 302"),
              requests.end());
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /catalog/main.json 200"), 2);

    const int closed = korvan::test::free_tcp_port();
    EXPECT_THAT(download_error(client, "http://127.0.0.1:" + std::to_string(closed) + "/x.json"),
                StartsWith("Download failed: "));

    // The handle is still good after a failed transfer.
    std::ostringstream again;
    EXPECT_EQ(client.get_contents(server.url("/catalog/main.json"), again), 0);
    EXPECT_EQ(again.str(), R"({"toolname": "Web"})");
}

TEST(CurlClient, WriteDataTakesEveryByte) {
    std::ostringstream out;
    char data[] = "abcdef";
    EXPECT_EQ(write_data(data, 2, 3, &out), 6u);
    EXPECT_EQ(out.str(), "abcdef");
}

}  // namespace
