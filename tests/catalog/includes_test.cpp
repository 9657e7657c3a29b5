/*
 * Checks how catalog documents are put together from their "#include" lists, through
 * json_utils::resolve_includes and through Repo, which holds the resolved catalog and can resolve
 * it deeper later. The tests with a web server write documents under a temporary root, serve that
 * root with HttpServer, and compare both the merged JSON and the server's request log, so a
 * needless retry or fetch shows up as well as a wrong value. The server has to exist before the
 * catalog is built, because its URLs go into the include entries. The last test takes the built-in
 * CONFIG_JSON instead and needs no server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/config_json.h"
#include "catalog/json_utils.h"
#include "catalog/repo.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace {

using korvan::test::HttpServer;
using korvan::test::TempDir;
using nlohmann::json;

// Compares whole log lines, status included: "GET /a.json 200" does not count the same path
// answered with 404. A result of 1 shows that the document was asked for and that the request was
// not repeated with the same answer.
long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

class Includes : public ::testing::Test {
protected:
    // The base URL is empty because the starting value was not fetched from anywhere, so its own
    // include entries are written as full URLs. Failures are not collected here; tests that look
    // at them call resolve_includes directly.
    json resolve(const json& value, int depth = 2, bool local_only = false) {
        return json_utils::resolve_includes(*m_client, value, "", depth, local_only);
    }

    // The test framework builds a new fixture for each test, so documents and client settings,
    // such as the certificate authorities set further down, do not carry over.
    TempDir m_root;
    // Shared because Repo::load is handed the pointer, while resolve_includes works on a reference
    // to the same client.
    std::shared_ptr<CurlClient> m_client = std::make_shared<CurlClient>();
};

TEST_F(Includes, NestedDocumentsBaseUrlAndOverrides) {
    KORVAN_REQUIRE_NETNS();
    m_root.write("web/catalog.json", R"({
        "toolname": "Web Updater",
        "pages": [{"id": "web-greeting"}],
        "logo": "$BASEURL/logo.png",
        "k": "catalog",
        /* relative entries are fetched from this document's folder */
        "#include": ["/models/devices.json", "/missing.json", "/models/later.json"]})");
    // Reached by two steps, the catalog and then its include, which is just within the default
    // depth of 2. Its $BASEURL stands for /web/models, not for the folder of the document that
    // included it.
    m_root.write("web/models/devices.json", R"({
        "devices": {"M": {"firmware": {"1.0": {"components": {"fpga": [
            {"file": "$BASEURL/fpga.bin", "notes": ["see $BASEURL/notes.txt", 3]}]}}}}},
        "k": "devices"})");
    m_root.write("web/models/later.json", R"({"k": "later"})");
    HttpServer server(m_root.path());

    const json catalog = {{"toolname", "Default"},
                          {"pages", {1, 2, 3}},
                          {"keep", "$BASEURL"},
                          {"#include", {server.url("/web/catalog.json")}}};
    // "k" shows the order of merging: "catalog" is overridden by "devices", and that by "later".
    // The missing entry between the two must not stop the third from being taken.
    const json result = resolve(catalog);

    EXPECT_EQ(result["toolname"], "Web Updater");
    EXPECT_EQ(result["pages"], json::parse(R"([{"id": "web-greeting"}])"));  // replaced whole
    EXPECT_EQ(result["keep"], "$BASEURL");  // not replaced in the includer itself
    EXPECT_EQ(result["logo"], server.url("/web/logo.png"));
    const json& fpga = result["devices"]["M"]["firmware"]["1.0"]["components"]["fpga"][0];
    EXPECT_EQ(fpga["file"], server.url("/web/models/fpga.bin"));
    // The replacement reaches texts inside arrays and in the middle of a text; the number 3 beside
    // them stays a number.
    EXPECT_EQ(fpga["notes"], json::array({"see " + server.url("/web/models/notes.txt"), 3}));
    EXPECT_EQ(result["k"], "later");  // later documents override earlier ones and the includer
    EXPECT_FALSE(result.contains("#include"));
    EXPECT_EQ(catalog["toolname"], "Default") << "input unchanged";

    const auto requests = server.requests();
    EXPECT_EQ(count(requests, "GET /web/missing.json 404"), 1) << "an HTTP error is not retried";
    EXPECT_EQ(count(requests, "GET /web/catalog.json 200"), 1);
}

TEST_F(Includes, DepthLimits) {
    KORVAN_REQUIRE_NETNS();
    // Depth is used up both by an include inside a fetched document and by a nested object. With
    // 2, d1 and d2 are fetched but not d3; one level down in "section" m1 is fetched but not its
    // d3; "inner", two levels down, is not resolved at all.
    m_root.write("d1.json", R"({"from1": true, "#include": ["/d2.json"]})");
    m_root.write("d2.json", R"({"from2": true, "#include": ["/d3.json"]})");
    m_root.write("d3.json", R"({"from3": true})");
    m_root.write("m1.json", R"({"m1": true, "#include": ["/d3.json"]})");
    m_root.write("m2.json", R"({"m2": true})");
    HttpServer server(m_root.path());

    const json catalog = {{"#include", {server.url("/d1.json")}},
                          {"section",
                           {{"#include", {server.url("/m1.json")}},
                            {"inner", {{"#include", {server.url("/m2.json")}}}}}}};

    // Depth 0 hands the value back with its "#include" lists still in place.
    EXPECT_EQ(resolve(catalog, 0), catalog);
    EXPECT_TRUE(server.requests().empty());

    Repo repo;
    repo.load(m_client, catalog, 2, false);
    // The two kinds of leftover differ: "inner" keeps its "#include" for a later, deeper pass,
    // while the entries for d3 inside d2 and m1 are gone from the result.
    const json expected = {
        {"from1", true},
        {"from2", true},
        {"section", {{"m1", true}, {"inner", {{"#include", {server.url("/m2.json")}}}}}}};
    EXPECT_EQ(repo(), expected);
    auto requests = server.requests();
    // Compares the full list, so the order counts too: the top level's chain is finished before
    // the section's include is fetched.
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /d1.json 200", "GET /d2.json 200",
                                                  "GET /m1.json 200"}));

    repo.resolve_depth(2);
    EXPECT_EQ(server.requests().size(), 3u) << "already resolved to depth 2";
    // One level more reaches "inner" and fetches m2. d3 is still never requested, because the
    // first load left no entry for it in the stored catalog.
    repo.resolve_depth(3);
    EXPECT_EQ(repo()["section"]["inner"], json::parse(R"({"m2": true})"));
    EXPECT_EQ(count(server.requests(), "GET /d3.json 200"), 0);
}

TEST_F(Includes, HtmlPrefixAndOddIncludeLists) {
    KORVAN_REQUIRE_NETNS();
    // The body holds a brace that does not begin valid JSON, so looking for the first "{" would
    // fail. The document has to be read from after the closing html tag, with the comment there
    // skipped.
    m_root.write("page.html",
                 "<html><head><title>Catalog</title></head>\n"
                 "<body><p>{\"not\": json}</p></body></html>\n"
                 "/* the catalog follows the page */ {\"fromHtml\": [1, 2]}");
    m_root.write("array.json", "[1, 2]");
    HttpServer server(m_root.path());

    const json catalog = {{"#include", {server.url("/page.html")}},
                          {"empty", {{"#include", json::array()}, {"x", 1}}},
                          {"notalist", {{"#include", "/page.html"}}},
                          {"array", {{"#include", {server.url("/redirect/array.json")}}}}};
    // An empty list is removed, while an "#include" that is a plain text stays as an ordinary
    // value and causes no request. A document whose top level is an array adds nothing, leaving an
    // empty object.
    const json expected = {{"fromHtml", {1, 2}},
                           {"empty", {{"x", 1}}},
                           {"notalist", {{"#include", "/page.html"}}},
                           {"array", json::object()}};
    EXPECT_EQ(resolve(catalog), expected);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"GET /page.html 200", "GET /redirect/array.json 302",
                                        "GET /array.json 200"}));
}

// Every document left out is recorded with why: where the parser stopped
// (counted in the whole fetched text, a leading HTML page included), the
// HTTP status, the connection error. Only a failed transfer is tried again.
TEST_F(Includes, DocumentsLeftOutAreRecordedWithWhy) {
    KORVAN_REQUIRE_NETNS();
    // The third line has nine characters, four spaces, "M" in quotes, a colon and a space, so the
    // input ends at column 10.
    m_root.write("truncated.json", "{\n  \"devices\": {\n    \"M\": ");
    m_root.write("page.html", "<html>\n<p>page</p>\n</html>{\"a\":\n oops}");
    m_root.write("good.json", R"({"good": true})");
    HttpServer server(m_root.path());
    // A port that nothing listens on, so the connection itself fails and there is no HTTP status
    // to report.
    const std::string nobody =
        "http://127.0.0.1:" + std::to_string(korvan::test::free_tcp_port()) + "/catalog.json";

    const json catalog = {{"#include",
                           {server.url("/truncated.json"), server.url("/page.html"),
                            server.url("/missing.json"), nobody, server.url("/good.json")}}};
    json_utils::IncludeFailures failures;
    const json result =
        json_utils::resolve_includes(*m_client, catalog, "", 2, false, nullptr, &failures);
    EXPECT_EQ(result, json::parse(R"({"good": true})"));

    using Kind = json_utils::IncludeFailure::Kind;
    // In the order of the include list; good.json has no entry because it was merged.
    const struct {
        std::string url;
        Kind kind;
        int attempts;
        std::string text;
    } expected[] = {
        {server.url("/truncated.json"), Kind::Parse, 1,
         server.url("/truncated.json") +
             ": not valid JSON at line 3, column 10: syntax error while parsing value - "
             "unexpected end of input"},
        {server.url("/page.html"), Kind::Parse, 1,
         server.url("/page.html") + ": not valid JSON at line 4, column 2: syntax error"},
        {server.url("/missing.json"), Kind::Status, 1,
         server.url("/missing.json") + ": the server answered with HTTP status 404"},
        {nobody, Kind::Transfer, 5,
         nobody + ": could not be fetched (5 attempts): Download failed: Couldn't connect to "
                  "server (Failed to connect to 127.0.0.1 port"},
    };
    // Ends the test on a different count, since the loop indexes both lists with the same number.
    ASSERT_EQ(failures.size(), std::size(expected));
    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(expected[i].url);
        EXPECT_EQ(failures[i].url, expected[i].url);
        EXPECT_EQ(failures[i].kind, expected[i].kind);
        EXPECT_EQ(failures[i].attempts, expected[i].attempts);
        // Only the beginning is compared: the connection error goes on with a port number chosen
        // at run time.
        EXPECT_THAT(json_utils::describe(failures[i]), ::testing::StartsWith(expected[i].text));
    }
    const auto requests = server.requests();
    EXPECT_EQ(count(requests, "GET /truncated.json 200"), 1)
        << "a document that came is not retried";
    EXPECT_EQ(count(requests, "GET /page.html 200"), 1);
    EXPECT_EQ(count(requests, "GET /missing.json 404"), 1);
}

// Documents made to hurt the program: nested without end, without end at
// all, or sent over https and then down to http. Each is left out at once
// with the reason, and the next document is still taken.
TEST_F(Includes, HostileDocumentsAreLeftOutAtOnce) {
    KORVAN_REQUIRE_NETNS();
    if (!korvan::test::have_program("openssl"))
        GTEST_SKIP() << "openssl is needed to make a test certificate";
    m_root.write("deep.json", "\n  " + std::string(100000, '[') + std::string(100000, ']'));
    // Brackets inside a text or a comment are not nesting: this document has 1000 of each but is
    // really only four levels deep, and must be accepted.
    m_root.write("deep-in-strings.json", R"({"a": ")" + std::string(1000, '[') + R"(", /* )" +
                                             std::string(1000, '{') + R"( */ "b": [[[1]]]})");
    m_root.write("good.json", R"({"good": true})");
    // The key and certificate get a folder of their own, outside the root that both servers hand
    // out.
    TempDir keys;
    const auto certificate = korvan::test::make_test_certificate(keys.path());
    HttpServer server(m_root.path());
    HttpServer secure(m_root.path(), certificate.cert, certificate.key);
    // The client must accept the test certificate; otherwise the https request would fail before
    // the redirect, which is what is tested here, is ever seen.
    m_client->set_certificate_authorities(certificate.cert.string());
    const std::string down = secure.url("/to-http/" + std::to_string(server.port()) + "/good.json");

    const json catalog = {{"#include",
                           {server.url("/deep.json"), server.url("/endless/catalog.json"), down,
                            server.url("/deep-in-strings.json"), server.url("/good.json")}}};
    json_utils::IncludeFailures failures;
    ::testing::internal::CaptureStdout();
    const json result =
        json_utils::resolve_includes(*m_client, catalog, "", 2, false, nullptr, &failures);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, json::parse(R"({"good": true, "a": ")" + std::string(1000, '[') +
                                  R"(", "b": [[[1]]]})"));

    using Kind = json_utils::IncludeFailure::Kind;
    // The size limit in the second text is 16 * 1024 * 1024 bytes. An oversized document and a
    // redirect away from https are Invalid rather than Transfer, which is why they are tried once
    // and not five times.
    const struct {
        std::string url;
        Kind kind;
        std::string text;
    } expected[] = {
        {server.url("/deep.json"), Kind::Parse,
         server.url("/deep.json") +
             ": not valid JSON at line 2, column 103: nested deeper than 100 levels"},
        {server.url("/endless/catalog.json"), Kind::Invalid,
         server.url("/endless/catalog.json") + ": cannot be used: Download failed: " +
             server.url("/endless/catalog.json") + " is larger than 16777216 bytes"},
        {down, Kind::Invalid,
         down + ": cannot be used: Download failed: " + down + " redirects to " +
             server.url("/good.json") + ", which is not https"},
    };
    ASSERT_EQ(failures.size(), std::size(expected));
    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(expected[i].url);
        EXPECT_EQ(failures[i].kind, expected[i].kind);
        EXPECT_EQ(failures[i].attempts, 1);
        EXPECT_EQ(json_utils::describe(failures[i]), expected[i].text);
    }
    // The one request comes from the list's last entry. Had the redirect been followed, the same
    // line would appear twice.
    EXPECT_EQ(count(server.requests(), "GET /good.json 200"), 1) << "fetched over plain http";
}

TEST_F(Includes, LocalOnlyFollowsFileEntriesUntilTheFirstOtherOne) {
    KORVAN_REQUIRE_NETNS();
    const auto first = m_root.write("local/a.json", R"({"a": 1, "#include": ["/neighbour.json"]})");
    m_root.write("local/neighbour.json", R"({"n": "$BASEURL"})");
    const auto third = m_root.write("local/c.json", R"({"c": 1})");
    m_root.write("b.json", R"({"b": 1})");
    HttpServer server(m_root.path());

    const json catalog = {
        {"#include", {path_to_file_url(first), server.url("/b.json"), path_to_file_url(third)}}};
    // a.json and its neighbour are both read from files. The http entry then ends the list, so
    // c.json is left out although it is a file too. "n" becomes the folder's file URL, shared by
    // both documents.
    const json result = resolve(catalog, 2, true);
    EXPECT_EQ(result, (json{{"a", 1}, {"n", dirname_from_url(path_to_file_url(first))}}));
    EXPECT_TRUE(server.requests().empty());

    // Without the flag all three are fetched.
    const json all = resolve(catalog, 2, false);
    EXPECT_EQ(all["b"], 1);
    EXPECT_EQ(all["c"], 1);
}

// Unlike a document that cannot be fetched or parsed, which is skipped, an entry of the wrong type
// throws out of load. The JSON library's type error 302 is the one for a value of another type
// than the one asked for.
TEST_F(Includes, IncludeEntryThatIsNotATextEndsTheLoad) {
    for (const json& entry : {json(42), json::object(), json(nullptr)}) {
        Repo repo;
        try {
            repo.load(m_client, {{"#include", {entry}}}, 2, false);
            ADD_FAILURE() << "no exception for " << entry.dump();
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << entry.dump();
        }
    }
}

TEST(DefaultCatalog, ParsesWithCommentsAndLoadsOffline) {
    // The last two arguments let the parser throw on errors and skip comments; the plain call
    // below shows that the second is needed.
    const json config = json::parse(CONFIG_JSON, nullptr, true, true);
    EXPECT_THROW(json::parse(CONFIG_JSON), json::parse_error) << "it does carry comments";

    EXPECT_EQ(config["toolname"], "Korvan Updater");
    ASSERT_EQ(config["pages"].size(), 3u);
    EXPECT_EQ(config["pages"][0]["id"], "greeting");
    EXPECT_EQ(config["pages"][0]["title"], "Step 1 of 3: Connect device");
    ASSERT_EQ(config["pages"][0]["text"].size(), 2u);
    EXPECT_EQ(config["pages"][1], json::parse(R"({"id": "versions", "type": "versions",
        "title": "Step 2 of 3: Select firmware package"})"));
    EXPECT_EQ(config["pages"][2], json::parse(R"({"id": "programming", "type": "programming",
        "title": "Step 3 of 3: Updating device"})"));
    EXPECT_EQ(config["autoconnect"][0]["params"], json::parse(R"({"vid": "0x0403",
        "pid": "0x6010", "interface": "*", "timeout": "1000"})"));
    EXPECT_EQ(config["autoconnect"][1]["params"], json::parse(R"({"SRV": "_netaudio-cmc._udp.local",
        "TXT": {"mf": "Korvan"}, "timeout": "2000", "max_timeout": "5000"})"));
    EXPECT_EQ(config["#include"],
              json::array({"https://updates.korvan.example/catalog/catalog.json"}));
    // The catalog writes numbers as texts, and the conversion must understand the hexadecimal
    // prefix: "0x0403" gives 1027, not 0 or 403.
    EXPECT_EQ(json_utils::to<int>(config["autoconnect"][0]["params"]["vid"]), 0x0403);

    // Local only: the web catalog is skipped without a request.
    Repo repo;
    repo.load(std::make_shared<CurlClient>(), config, 2, true);
    // Apart from the dropped "#include" the catalog must come through unchanged, its pages and
    // autoconnect entries included.
    json expected = config;
    expected.erase("#include");
    EXPECT_EQ(repo(), expected);
}

}  // namespace
