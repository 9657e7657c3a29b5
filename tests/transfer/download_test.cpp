/*
 * Checks how ticked component files are fetched, verified by MD5 and kept in a cache. Each test
 * builds a device record, runs download_selected_files or a DownloadJob on it, and reads back what
 * was written into the record ("update", "local_path"), the cache folder and the server's request
 * list. The fixture serves two files from one temporary folder and caches into another, so a
 * request count tells a cache hit from a new download.
 */
#include "transfer/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "support/error_of.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/download_job.h"
#include "transfer/md5.h"
#include "transfer/url.h"

using korvan::test::error_of;

namespace {

using json = nlohmann::json;
using korvan::test::read_file;

std::string md5_text(const std::string& bytes) {
    MD5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.final();
}

// A device record with one component per file, each on its own key so that
// the walk order is the key order.
json device_with(const std::vector<json>& entries) {
    // Two entries become {"a": [first], "b": [second]} under install/components, so tests can name
    // an entry by its letter.
    json device = {{"model", "test"}, {"install", {{"components", json::object()}}}};
    char key = 'a';
    for (const auto& entry : entries)
        device["install"]["components"][std::string(1, key++)] = json::array({entry});
    return device;
}

// The key must exist, because operator[] on a const json object does not create a missing one. The
// result refers into `device`, which has to outlive it.
const json& entry_of(const json& device, char key) {
    return device["install"]["components"][std::string(1, key)][0];
}

// The space after the path keeps a longer path with the same beginning from counting. The status
// is not looked at, so a 404 counts too.
int count_requests(const korvan::test::HttpServer& server, const std::string& path) {
    const auto lines = server.requests();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("GET " + path + " ", 0) == 0;
    }));
}

class Download : public ::testing::Test {
protected:
    korvan::test::TempDir m_served{"korvan-served"};
    korvan::test::TempDir m_cache{"korvan-cache"};
    CurlClient m_client;
    // 70000 + 4 bytes against 65536, so hashing it takes more than one read, and the different
    // ending sits in the last one.
    const std::string m_main = std::string(70000, 'M') + "main";  // over one 64 KiB read
    const std::string m_dsp = "dsp image";

    void SetUp() override {
        m_served.write("fw/2.1/main.bin", m_main);
        m_served.write("fw/2.1/dsp.bin", m_dsp);
    }
    // Returns the number of files taken; `device` is changed in place.
    int run(json& device, std::vector<bool> ticked) {
        return download_selected_files(device, ticked, m_client, m_cache.path());
    }
};

TEST_F(Download, FetchesVerifiesThenServesFromCacheWithoutNetwork) {
    KORVAN_REQUIRE_NETNS();
    // Held by pointer so that the server can be shut down in the middle of the test.
    auto server = std::make_unique<korvan::test::HttpServer>(m_served.path());
    const std::string local = "file://" + (m_served / "fw/2.1/dsp.bin").string();
    json device = device_with({
        {{"file", server->url("/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}},
        {{"file", local}, {"md5", md5_text(m_dsp)}},
    });

    ASSERT_EQ(run(device, {true, true}), 2);
    const auto cached = m_cache / "fw/2.1/main.bin";
    EXPECT_EQ(entry_of(device, 'a')["local_path"], cached.string());
    EXPECT_EQ(read_file(cached), m_main);
    EXPECT_EQ(entry_of(device, 'b')["local_path"], strip_domain(local));
    EXPECT_EQ(entry_of(device, 'b')["update"], true);
    EXPECT_EQ(count_requests(*server, "/fw/2.1/main.bin"), 1);

    // Second run with the server gone: everything comes from the cache.
    server.reset();
    // Host and port differ from the first run but the path is the same. The cache goes by the
    // path, so the file is found without asking port 1.
    json again = device_with({
        {{"file", "http://127.0.0.1:1/fw/2.1/main.bin"}, {"md5", md5_text(m_main)}},
        {{"file", local}, {"md5", md5_text(m_dsp)}},
    });
    EXPECT_EQ(run(again, {true, true}), 2);
    EXPECT_EQ(entry_of(again, 'a')["local_path"], cached.string());
}

TEST_F(Download, ChangedCacheFileIsFetchedAgain) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    json device =
        device_with({{{"file", server.url("/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}}});
    ASSERT_EQ(run(device, {true}), 1);
    // The file is still there under the right name, so only its digest can give the change away.
    // The second request shows that it did.
    m_cache.write("fw/2.1/main.bin", "tampered");
    ASSERT_EQ(run(device, {true}), 1);
    EXPECT_EQ(read_file(m_cache / "fw/2.1/main.bin"), m_main);
    EXPECT_EQ(count_requests(server, "/fw/2.1/main.bin"), 2);
}

// Each case gets an answer whose digest differs from the expected text: an error page, or the
// right file with the digest in capitals, which shows that the comparison is case-sensitive.
TEST_F(Download, WrongAnswersEndInVerificationError) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    const struct {
        const char* name;
        std::string path;
        std::string md5;
    } cases[] = {
        {"404", "/fw/missing.bin", md5_text(m_main)},
        {"upper-case md5", "/fw/2.1/dsp.bin",
         [&] {
             // The lambda is called on the spot, so the table holds the finished text.
             std::string upper = md5_text(m_dsp);
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return upper;
         }()},
    };
    for (const auto& c : cases) {
        json device = device_with({{{"file", server.url(c.path)}, {"md5", c.md5}}});
        EXPECT_EQ(error_of([&] { run(device, {true}); }), "md5 verification error after download")
            << c.name;
        // The rejected answer is left where it can never pass for the file.
        EXPECT_NE(md5_file(cache_path_for(m_cache.path(), server.url(c.path))), c.md5) << c.name;
        // A single request shows that a failed check is not retried within the same run.
        EXPECT_EQ(count_requests(server, c.path), 1) << c.name;
    }
    // A 404 page is fetched again on the next attempt, not trusted.
    json device =
        device_with({{{"file", server.url("/fw/missing.bin")}, {"md5", md5_text(m_main)}}});
    EXPECT_THROW(run(device, {true}), std::runtime_error);
    // One request came from the table above and one from this attempt.
    EXPECT_EQ(count_requests(server, "/fw/missing.bin"), 2);
}

TEST_F(Download, BadEntriesGiveClearErrors) {
    const std::string md5 = md5_text(m_dsp);
    // Every entry asks for the digest of dsp.bin, so main.bin is readable but fails verification.
    // The last case expects the JSON library's own message to come through unchanged.
    const struct {
        const char* name;
        json entry;
        std::string error;
    } cases[] = {
        {"no scheme",
         {{"file", "fw/main.bin"}, {"md5", md5}},
         "In repository, file URL is missing path: fw/main.bin"},
        {"missing local file",
         {{"file", "file://" + (m_served / "nope.bin").string()}, {"md5", md5}},
         "Cannot open file"},
        {"local file with other digest",
         {{"file", "file://" + (m_served / "fw/2.1/main.bin").string()}, {"md5", md5}},
         "md5 verification error"},
        {"file not a text",
         {{"file", 42}, {"md5", md5}},
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto& c : cases) {
        json device = device_with({c.entry});
        EXPECT_EQ(error_of([&] { run(device, {true}); }), c.error) << c.name;
    }
    // A "file://" file with the right digest is used where it lies.
    json device =
        device_with({{{"file", "file://" + (m_served / "fw/2.1/dsp.bin").string()}, {"md5", md5}}});
    EXPECT_EQ(run(device, {true}), 1);
    // Still empty after all the runs: local files are not copied, and the failed entries left
    // nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(m_cache.path()));
}

TEST_F(Download, OnlyTickedEntriesWithEstablishedConnectionsAreTaken) {
    // Only entry "d" (ticked, connection ok) and "e" (ticked, no connection
    // named) may be taken; every other file would fail if it were touched.
    const std::string good = "file://" + (m_served / "fw/2.1/dsp.bin").string();
    // Names a file that does not exist, so opening it for an entry that should be skipped would
    // end the run with an error.
    const std::string bad = "file://" + (m_served / "absent.bin").string();
    const std::string md5 = md5_text(m_dsp);
    json device = device_with({
        {{"file", bad}, {"md5", md5}, {"connection", "uart"}},     // a: not ticked
        {{"file", bad}, {"md5", md5}, {"connection", "dante"}},    // b: failed
        {{"file", bad}, {"md5", md5}, {"connection", "spi"}},      // c: ignored
        {{"file", good}, {"md5", md5}, {"connection", "uart"}},    // d
        {{"file", good}, {"md5", md5}},                            // e
        {{"file", bad}, {"md5", md5}, {"connection", "nowhere"}},  // f: unknown
        {{"file", bad}, {"md5", md5}},                             // g: row beyond the table
    });
    device["connections"] = json::array({
        {{"id", "uart"}, {"status", "ok"}},
        {{"id", "dante"}, {"status", "failed"}},
        {{"id", "spi"}, {"status", "ignored"}},
    });
    // Six ticks for seven entries: the first belongs to "a", the last to "f", and "g" has none,
    // which counts as not ticked.
    ASSERT_EQ(run(device, {false, true, true, true, true, true}), 2);
    for (char key : std::string("abcfg")) {
        // Skipped entries are marked false explicitly, not just left without the field.
        EXPECT_EQ(entry_of(device, key)["update"], false) << key;
        EXPECT_FALSE(entry_of(device, key).contains("local_path")) << key;
    }
    for (char key : std::string("de"))
        EXPECT_EQ(entry_of(device, key)["update"], true) << key;

    // Nothing ticked: every entry is marked, nothing is counted.
    EXPECT_EQ(run(device, {}), 0);
    // The same record went through the run above, where "d" was set to true, so a new run must
    // overwrite old marks.
    EXPECT_EQ(entry_of(device, 'd')["update"], false);
}

TEST(CachePath, StaysInsideTheCache) {
    const std::filesystem::path root = "/cache";
    // Empty, "." and ".." segments are dropped, not resolved: "fw/./a/../b.bin" becomes
    // "fw/a/b.bin", not "fw/b.bin". The query stays part of the name, and its slashes split
    // segments too, so "x.bin?p=/../../y" ends as "x.bin?p=/y".
    const struct {
        std::string url;
        std::string expected;
    } cases[] = {
        {"https://korvan.example/fw/2.1/main.bin", "/cache/fw/2.1/main.bin"},
        {"https://korvan.example/fw/main.bin?v=2", "/cache/fw/main.bin?v=2"},
        {"https://korvan.example/../../etc/passwd", "/cache/etc/passwd"},
        {"https://korvan.example/fw/./a/../b.bin", "/cache/fw/a/b.bin"},
        {"https://korvan.example//x//y.bin", "/cache/x/y.bin"},
        {"https://korvan.example/fw/x.bin?p=/../../y", "/cache/fw/x.bin?p=/y"},
    };
    // Compared as text because path comparison ignores doubled slashes, which one of the cases is
    // about.
    for (const auto& c : cases)
        EXPECT_EQ(cache_path_for(root, c.url).string(), c.expected) << c.url;
}

TEST_F(Download, DotDotInUrlStaysInsideTheCache) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    // Without its four ".." segments the path is fw/2.1/fw/2.1/dsp.bin, which is where the file
    // lands in the cache, although the server answers with fw/2.1/dsp.bin.
    json device = device_with(
        {{{"file", server.url("/fw/2.1/../../../../fw/2.1/dsp.bin")}, {"md5", md5_text(m_dsp)}}});
    ASSERT_EQ(run(device, {true}), 1);
    const std::filesystem::path local = entry_of(device, 'a')["local_path"].get<std::string>();
    EXPECT_EQ(local, m_cache / "fw/2.1/fw/2.1/dsp.bin");
    EXPECT_EQ(read_file(local), m_dsp);
}

}  // namespace

// Cancels a slow transfer from the test's thread while the job's worker runs it, then fetches the
// file with a second job on the same client and cache.
TEST_F(Download, JobOnAWorkerReportsProgressAndStopsWhenCancelled) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    json device = device_with({
        {{"file", server.url("/slow/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}},
    });
    DownloadJob job(device, {true}, m_client, m_cache.path());
    DownloadJob::Snapshot seen;
    // The snapshot is taken only while the job is unfinished, so `seen` keeps the last state
    // before the end. cancel() may be called again on later rounds until the worker has stopped.
    while (!job.wait_for(std::chrono::milliseconds(20))) {
        seen = job.snapshot();
        if (seen.done >= 300)
            job.cancel();
    }
    // The worker's exception reaches the caller through result().
    EXPECT_THROW(job.result(), TransferCancelled);
    EXPECT_EQ(seen.url, server.url("/slow/fw/2.1/main.bin"));
    // The total is the full size of 70004 bytes, although the transfer was cancelled soon after
    // 300.
    EXPECT_EQ(seen.total, m_main.size());
    EXPECT_GT(seen.bytes_per_second, 0);
    // The piece that came is never taken for the file: the next job fetches it again.
    json again = device_with({
        {{"file", server.url("/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}},
    });
    DownloadJob second(again, {true}, m_client, m_cache.path());
    // Called without wait_for first, so result() itself has to wait for the worker.
    EXPECT_EQ(second.result(), 1);
    EXPECT_EQ(read_file(m_cache / "fw/2.1/main.bin"), m_main);
}
