#include "transfer/download.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "support/error_of.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/download_job.h"
#include "transfer/md5.h"
#include "transfer/sha256.h"
#include "transfer/staging_folder.h"
#include "transfer/url.h"

using korvan::test::error_of;

namespace {

using json = nlohmann::json;
using korvan::test::read_file;

// Gives the digest in the text form that the catalog entries carry, so a test can state the right
// md5 of bytes it holds in memory.
std::string md5_text(const std::string& bytes) {
    MD5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.final();
}

// A device record with one component per file, each on its own key so that
// the walk order is the key order.
json device_with(const std::vector<json>& entries) {
    // The components start as an explicit empty object, so a record built from no entries still
    // has the shape the walk expects.
    json device = {{"model", "test"}, {"install", {{"components", json::object()}}}};
    // The letter advances once per entry: three entries land under "a", "b" and "c". The JSON
    // object keeps its keys sorted, so the tick at index 2 belongs to "c".
    char key = 'a';
    for (const auto& entry : entries)
        device["install"]["components"][std::string(1, key++)] = json::array({entry});
    return device;
}

// Returns a reference into the record, which must therefore outlive it. The key has to exist:
// indexing a const JSON object with a missing key is undefined, not an error that a test could
// catch.
const json& entry_of(const json& device, char key) {
    return device["install"]["components"][std::string(1, key)][0];
}

// Counts request lines that start with the method and the whole path. The blank after the path
// keeps a longer path out: asking for "/fw/a" does not count "GET /fw/a.bin HTTP/1.1".
int count_requests(const korvan::test::HttpServer& server, const std::string& path) {
    const auto lines = server.requests();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("GET " + path + " ", 0) == 0;
    }));
}

// GoogleTest builds a new fixture for every test, so cache and staging folder start empty and no
// test can profit from a file that another one fetched.
class Download : public ::testing::Test {
protected:
    korvan::test::TempDir m_served{"korvan-served"};
    korvan::test::TempDir m_cache{"korvan-cache"};
    korvan::test::TempDir m_staged{"korvan-staged"};
    CurlClient m_client;
    // 70000 + 4 = 70004 bytes. Other tests rely on this length: it lies above the 65536-byte file
    // limit and the 1000-byte catalog size they set.
    const std::string m_main = std::string(70000, 'M') + "main";  // over one 64 KiB read
    const std::string m_dsp = "dsp image";

    void SetUp() override {
        m_served.write("fw/2.1/main.bin", m_main);
        m_served.write("fw/2.1/dsp.bin", m_dsp);
    }
    // Returns how many entries were taken and leaves the marks and local paths in the caller's
    // record. Repeated calls within one test share the cache and the staging folder, so a test
    // that must tell a new staged copy from an old one passes its own folder instead.
    int run(json& device, std::vector<bool> ticked) {
        return download_selected_files(device, ticked, m_client, m_cache.path(), m_staged.path());
    }
    std::filesystem::path cached(const std::string& url) const {
        return cache_path_for(m_cache.path(), url);
    }
    // The copy a flasher is given lies in the staging folder, never in the cache.
    static std::filesystem::path local_path(const json& entry) {
        // Valid for an entry that was taken; a skipped or refused one has no "local_path" to read.
        return entry["local_path"].get<std::string>();
    }
};

TEST_F(Download, FetchesVerifiesThenServesFromCacheWithoutNetwork) {
    KORVAN_REQUIRE_NETNS();
    // Held by pointer so that the server can be stopped in the middle of the test while the cache
    // and the client live on.
    auto server = std::make_unique<korvan::test::HttpServer>(m_served.path());
    const std::string local = "file://" + (m_served / "fw/2.1/dsp.bin").string();
    json device = device_with({
        {{"file", server->url("/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}},
        {{"file", local}, {"md5", md5_text(m_dsp)}},
    });

    // An assertion that ends the test on failure, since the lines below read local paths that
    // exist only after both entries were taken.
    ASSERT_EQ(run(device, {true, true}), 2);
    const auto cache_file = cached(server->url("/fw/2.1/main.bin"));
    EXPECT_EQ(read_file(cache_file), m_main);
    EXPECT_EQ(local_path(entry_of(device, 'a')).parent_path(), m_staged.path());
    EXPECT_EQ(read_file(local_path(entry_of(device, 'a'))), m_main);
    EXPECT_EQ(local_path(entry_of(device, 'b')).parent_path(), m_staged.path());
    EXPECT_EQ(read_file(local_path(entry_of(device, 'b'))), m_dsp);
    EXPECT_EQ(entry_of(device, 'b')["update"], true);
    EXPECT_EQ(count_requests(*server, "/fw/2.1/main.bin"), 1);

    // Second run with the server gone: everything comes from the cache.
    const std::string url = server->url("/fw/2.1/main.bin");
    // The URL was saved just before, as it can't be asked of a server that is gone. From here on a
    // fetch would fail, so a count of 2 proves that the cache was used.
    server.reset();
    json again = device_with({
        {{"file", url}, {"md5", md5_text(m_main)}},
        {{"file", local}, {"md5", md5_text(m_dsp)}},
    });
    // A new staging folder, so the bytes read at the end can't be the copy that the first run
    // staged.
    korvan::test::TempDir staged_again{"korvan-staged"};
    EXPECT_EQ(
        download_selected_files(again, {true, true}, m_client, m_cache.path(), staged_again.path()),
        2);
    EXPECT_EQ(read_file(local_path(entry_of(again, 'a'))), m_main);
}

TEST_F(Download, ChangedCacheFileIsFetchedAgain) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    json device =
        device_with({{{"file", server.url("/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}}});
    ASSERT_EQ(run(device, {true}), 1);
    const auto cache_file = cached(server.url("/fw/2.1/main.bin"));
    // The temporary stream is flushed and closed at the end of this statement, so the next run
    // sees the changed bytes. Their digest no longer matches, which makes the cached file count as
    // absent and brings the second request.
    std::ofstream(cache_file, std::ios::binary | std::ios::trunc) << "tampered";
    ASSERT_EQ(run(device, {true}), 1);
    EXPECT_EQ(read_file(cache_file), m_main);
    EXPECT_EQ(count_requests(server, "/fw/2.1/main.bin"), 2);
}

TEST_F(Download, WrongAnswersEndInVerificationError) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    // Both cases deliver a complete answer whose digest text differs from the catalog's. The 404
    // gets no error of its own: its page is checked like a file and fails there.
    const struct {
        const char* name;
        std::string path;
        std::string md5;
    } cases[] = {
        {"404", "/fw/missing.bin", md5_text(m_main)},
        {"upper-case md5", "/fw/2.1/dsp.bin",
         [&] {
             // Digests are compared as text, so even the right one is refused when it is written
             // in capitals.
             std::string upper = md5_text(m_dsp);
             std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
             return upper;
         }()},
    };
    for (const auto& c : cases) {
        json device = device_with({{{"file", server.url(c.path)}, {"md5", c.md5}}});
        EXPECT_EQ(error_of([&] { run(device, {true}); }), "md5 verification error after download")
            << c.name;
        // The rejected answer is not kept where it could pass for the file.
        EXPECT_FALSE(std::filesystem::exists(cache_path_for(m_cache.path(), server.url(c.path))))
            << c.name;
        // One request per case: a mismatch ends the run and is not tried again within it.
        EXPECT_EQ(count_requests(server, c.path), 1) << c.name;
    }
    // A 404 page is fetched again on the next attempt, not trusted.
    json device =
        device_with({{{"file", server.url("/fw/missing.bin")}, {"md5", md5_text(m_main)}}});
    // The loop made the first request for this path and this run makes the second. Had the page
    // been kept, the count would have stayed at 1.
    EXPECT_THROW(run(device, {true}), std::runtime_error);
    EXPECT_EQ(count_requests(server, "/fw/missing.bin"), 2);
}

TEST_F(Download, BothDigestsAreCheckedAndAFileMatchingOnlyItsMd5IsRefused) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    const std::string remote = server.url("/fw/2.1/main.bin");
    const std::string local = "file://" + (m_served / "fw/2.1/main.bin").string();
    const std::string md5 = md5_text(m_main);
    const std::string sha256 = sha256_file(m_served / "fw/2.1/main.bin");
    // A real digest of another file, so the refusal comes from the comparison and not from a
    // malformed value.
    const std::string other_sha256 = sha256_file(m_served / "fw/2.1/dsp.bin");
    // This local name hides the fixture's method of the same name, so the path is worked out
    // directly.
    const auto cached = cache_path_for(m_cache.path(), remote);

    // A good copy in the cache first: a refused fetch must not leave it
    // behind as good either.
    std::filesystem::create_directories(cached.parent_path());
    // The planted copy has the right md5 but not the SHA-256 that the refused entries demand. The
    // run must pass over it, fetch again and then drop the fetched file too. The folder is created
    // first because opening a stream does not create one.
    std::ofstream(cached, std::ios::binary) << m_main;
    // The wording tells the sources apart: "after download" appears for a fetched file and is
    // missing for a local one.
    const struct {
        std::string file;
        std::string error;
    } refused[] = {
        {remote, "sha256 verification error after download"},
        {local, "sha256 verification error"},
    };
    for (const auto& c : refused) {
        json device = device_with({{{"file", c.file}, {"md5", md5}, {"sha256", other_sha256}}});
        std::vector<std::string> log;
        EXPECT_EQ(error_of([&] {
                      download_selected_files(
                          device, {true}, m_client, m_cache.path(), m_staged.path(),
                          [&](const std::string& line) { log.push_back(line); });
                  }),
                  c.error)
            << c.file;
        // A refused entry gets no local path, so there is nothing a flasher could pick up by
        // mistake.
        EXPECT_FALSE(entry_of(device, 'a').contains("local_path")) << c.file;
        EXPECT_NE(log.back().find("md5 " + md5), std::string::npos) << log.back();
    }
    EXPECT_FALSE(std::filesystem::exists(cached)) << "refused file kept in the cache";
    // The recursive walk counts files and folders alike, so 1 means a single empty folder and no
    // partial file beside it.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(m_cache.path()),
                            std::filesystem::recursive_directory_iterator()),
              1)
        << "only the URL's folder may remain";

    // With both right the file is fetched, then taken from the cache, and
    // every step names the digests it verified.
    for (int pass = 0; pass < 2; ++pass) {
        // A fresh record for both passes, so the second pass can find the file only through the
        // cache and not through marks left by the first.
        json device = device_with({{{"file", remote}, {"md5", md5}, {"sha256", sha256}}});
        std::vector<std::string> log;
        ASSERT_EQ(download_selected_files(device, {true}, m_client, m_cache.path(), m_staged.path(),
                                          [&](const std::string& line) { log.push_back(line); }),
                  1);
        EXPECT_EQ(entry_of(device, 'a')["verified"], "SHA-256 and MD5");
        EXPECT_NE(log.back().find("(sha256 " + sha256 + " and md5 " + md5 + " verified)"),
                  std::string::npos)
            << log.back();
        // Position 0 means the line starts with the word. The first pass has to fetch because the
        // refusals emptied the cache; the second finds that file.
        EXPECT_EQ(log.back().rfind(pass == 0 ? "fetched " : "using cached ", 0), 0u) << log.back();
    }
    // One request came from the refused remote entry and one from the first good pass. The local
    // entry and the second pass asked the server for nothing.
    EXPECT_EQ(count_requests(server, "/fw/2.1/main.bin"), 2);

    // SHA-256 alone is enough when the catalog gives no MD5.
    json device = device_with({{{"file", local}, {"sha256", sha256}}});
    EXPECT_EQ(run(device, {true}), 1);
    EXPECT_EQ(entry_of(device, 'a')["verified"], "SHA-256");
}

TEST_F(Download, BadEntriesGiveClearErrors) {
    const std::string md5 = md5_text(m_dsp);
    // These entries need no server: they fail on the URL text, on opening the file, on its digest
    // or on the JSON type. The last message is the JSON library's own, passed on unchanged, so its
    // wording follows that library.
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
    EXPECT_TRUE(std::filesystem::is_empty(m_cache.path()));
}

TEST_F(Download, OnlyTickedEntriesWithEstablishedConnectionsAreTaken) {
    // Only entry "d" (ticked, connection ok) and "e" (ticked, no connection
    // named) may be taken; every other file would fail if it were touched.
    const std::string good = "file://" + (m_served / "fw/2.1/dsp.bin").string();
    // Nothing exists at this path, so touching one of these entries would end the run with an
    // error instead of a wrong count.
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
    // Six ticks for seven entries: "a" is unticked and "g" has no tick at all, which counts as
    // unticked. Of the five ticked ones "b", "c" and "f" drop out through their connection,
    // leaving "d" and "e", hence 2.
    ASSERT_EQ(run(device, {false, true, true, true, true, true}), 2);
    for (char key : std::string("abcfg")) {
        EXPECT_EQ(entry_of(device, key)["update"], false) << key;
        EXPECT_FALSE(entry_of(device, key).contains("local_path")) << key;
    }
    for (char key : std::string("de"))
        EXPECT_EQ(entry_of(device, key)["update"], true) << key;

    // Nothing ticked: every entry is marked, nothing is counted.
    EXPECT_EQ(run(device, {}), 0);
    // "d" was marked true by the run before, so this shows that a new run overwrites old marks
    // instead of leaving them.
    EXPECT_EQ(entry_of(device, 'd')["update"], false);
}

// Works on path text alone, so the root need not exist. The file name is the last piece of the
// URL's path with the query cut off; where that piece is empty or "..", the name becomes "file".
TEST(CachePath, OneFolderPerWholeUrlInsideTheCache) {
    const std::filesystem::path root = "/cache";
    const struct {
        std::string url;
        std::string name;
    } cases[] = {
        {"https://korvan.example/fw/2.1/main.bin", "main.bin"},
        {"https://mirror.example/fw/2.1/main.bin", "main.bin"},
        {"https://korvan.example:8443/fw/2.1/main.bin", "main.bin"},
        {"http://korvan.example/fw/2.1/main.bin", "main.bin"},
        {"https://korvan.example/fw/main.bin?v=2", "main.bin"},
        {"https://korvan.example/../../etc/passwd", "passwd"},
        {"https://korvan.example/fw/x.bin?p=/../../y", "x.bin"},
        {"https://korvan.example/fw/..", "file"},
        {"https://korvan.example/fw/", "file"},
    };
    std::set<std::filesystem::path> folders;
    for (const auto& c : cases) {
        const auto path = cache_path_for(root, c.url);
        // Always one folder below the root, whatever the URL says.
        EXPECT_EQ(path.parent_path().parent_path(), root) << c.url;
        EXPECT_EQ(path.filename(), c.name) << c.url;
        // The same URL must give the same path on every call, or a later run would not find what
        // an earlier one stored.
        EXPECT_EQ(path, cache_path_for(root, c.url)) << c.url;
        folders.insert(path.parent_path());
    }
    // Host, port, scheme and query each make another folder.
    EXPECT_EQ(folders.size(), std::size(cases));
}

TEST_F(Download, DotDotInUrlStaysInsideTheCache) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    // Four steps up from a folder two levels deep would climb above the root if the URL were
    // joined to the cache path as it stands.
    const std::string url = server.url("/fw/2.1/../../../../fw/2.1/dsp.bin");
    json device = device_with({{{"file", url}, {"md5", md5_text(m_dsp)}}});
    ASSERT_EQ(run(device, {true}), 1);
    EXPECT_EQ(cached(url).parent_path().parent_path(), m_cache.path());
    EXPECT_EQ(read_file(cached(url)), m_dsp);
    EXPECT_EQ(read_file(local_path(entry_of(device, 'a'))), m_dsp);
}

}  // namespace

TEST_F(Download, JobOnAWorkerReportsProgressAndStopsWhenCancelled) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    json device = device_with({
        {{"file", server.url("/slow/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}},
    });
    // The job works on its own thread while this one polls every 20 ms. The last snapshot taken
    // before the end is kept, since the checks below need the state of a running transfer.
    DownloadJob job(device, {true}, m_client, m_cache.path(), m_staged.path());
    DownloadJob::Snapshot seen;
    while (!job.wait_for(std::chrono::milliseconds(20))) {
        seen = job.snapshot();
        // 300 bytes are far below the full 70004, so the cancel arrives in the middle of the file.
        // It may be called again on later rounds until the worker has stopped.
        if (seen.done >= 300)
            job.cancel();
    }
    // The worker's exception surfaces here, on the thread that asks for the result.
    EXPECT_THROW(job.result(), TransferCancelled);
    EXPECT_EQ(seen.url, server.url("/slow/fw/2.1/main.bin"));
    EXPECT_EQ(seen.total, m_main.size());
    EXPECT_GT(seen.bytes_per_second, 0);
    // The piece that came is never taken for the file: the next job fetches it again.
    json again = device_with({
        {{"file", server.url("/fw/2.1/main.bin")}, {"md5", md5_text(m_main)}},
    });
    DownloadJob second(again, {true}, m_client, m_cache.path(), m_staged.path());
    // Asked for without polling first, so the call has to wait for the worker to finish.
    EXPECT_EQ(second.result(), 1);
    EXPECT_EQ(read_file(cached(server.url("/fw/2.1/main.bin"))), m_main);
}

namespace {

// What another program does to the files after the check: the flasher must
// still get the bytes that were checked, and the run's record their digest.
TEST_F(Download, FilesSwappedAfterTheCheckDoNotReachTheFlasher) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    const std::string remote = server.url("/fw/2.1/main.bin");
    const std::string local = "file://" + (m_served / "fw/2.1/dsp.bin").string();
    json device = device_with({{{"file", remote}, {"md5", md5_text(m_main)}},
                               {{"file", local}, {"md5", md5_text(m_dsp)}}});
    ASSERT_EQ(run(device, {true, true}), 2);

    // Both sources change after the run has returned: the cached file for "a" and the original for
    // "b". Staged copies that were links to them would now show the new bytes.
    std::ofstream(cached(remote), std::ios::binary | std::ios::trunc) << "swapped in the cache";
    std::ofstream(m_served / "fw/2.1/dsp.bin", std::ios::binary | std::ios::trunc) << "swapped";

    const struct {
        char key;
        const std::string& bytes;
    } cases[] = {{'a', m_main}, {'b', m_dsp}};
    for (const auto& c : cases) {
        const json& entry = entry_of(device, c.key);
        EXPECT_EQ(read_file(local_path(entry)), c.bytes) << c.key;
        EXPECT_EQ(entry["staged_sha256"], sha256_file(local_path(entry))) << c.key;
        const auto status = std::filesystem::status(local_path(entry));
        // Equality, not a mask: the owner may read, and no other permission bit is set, not even
        // the owner's right to write.
        EXPECT_EQ(status.permissions(), std::filesystem::perms::owner_read) << c.key;
    }
}

// Two catalogs whose files have the same path on two servers: each keeps its
// own checked copy, and neither download replaces the other's.
TEST_F(Download, SamePathOnTwoHostsKeepsTwoCopies) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::TempDir other_served{"korvan-served-other"};
    const std::string other = "another image on another host";
    other_served.write("fw/2.1/main.bin", other);
    // Both servers run at the same time, so their addresses differ while the path is the same.
    // This one is held by pointer because it is stopped later.
    auto first = std::make_unique<korvan::test::HttpServer>(m_served.path());
    korvan::test::HttpServer second(other_served.path());
    const std::string first_url = first->url("/fw/2.1/main.bin");

    json mine = device_with({{{"file", first_url}, {"md5", md5_text(m_main)}}});
    json theirs =
        device_with({{{"file", second.url("/fw/2.1/main.bin")}, {"md5", md5_text(other)}}});
    ASSERT_EQ(run(mine, {true}), 1);
    ASSERT_EQ(run(theirs, {true}), 1);
    EXPECT_NE(cached(first_url), cached(second.url("/fw/2.1/main.bin")));
    EXPECT_EQ(read_file(cached(second.url("/fw/2.1/main.bin"))), other);

    // The first copy is still in place: used again with its server gone.
    first.reset();
    korvan::test::TempDir staged_again{"korvan-staged"};
    // The record is reused, but its local path is written anew for the fresh staging folder. With
    // the server gone, the bytes can come only from the first host's cached copy.
    ASSERT_EQ(download_selected_files(mine, {true}, m_client, m_cache.path(), staged_again.path()),
              1);
    EXPECT_EQ(read_file(local_path(entry_of(mine, 'a'))), m_main);
}

// Answers without end: cut off at the catalog's size, or before their body
// when they announce more than the limit, and nothing of them is kept.
TEST_F(Download, AnswersLargerThanAllowedAreCutOff) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());
    const struct {
        const char* name;
        std::string path;
        // The size may be a number or a number written as text. Without one the general maximum
        // applies.
        json size;  // null: none in the catalog
        std::uint64_t limit;
    } cases[] = {
        {"endless, size given", "/endless/fw.bin", 100000, 100000},
        {"endless, size as text", "/endless/fw.bin", "70004", 70004},
        {"announced 1 TB, no size", "/huge/fw.bin", nullptr, kMaxFirmwareBytes},
        {"real file bigger than its size", "/fw/2.1/main.bin", 1000, 1000},
    };
    for (const auto& c : cases) {
        json entry = {{"file", server.url(c.path)}, {"md5", md5_text(m_main)}};
        // The key is left out, not set to null, so the entry looks like one from a catalog that
        // names no size.
        if (!c.size.is_null())
            entry["size"] = c.size;
        json device = device_with({entry});
        // The size error wins over the digest: the real file carries its right md5, yet its 70004
        // bytes exceed the stated 1000 and it is refused for that.
        EXPECT_EQ(error_of([&] { run(device, {true}); }), "Download failed: " + server.url(c.path) +
                                                              " is larger than " +
                                                              std::to_string(c.limit) + " bytes")
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(cached(server.url(c.path)))) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(cached(server.url(c.path)).parent_path()))
            << c.name << ": a part file was left";
    }
    // File and digest are right here, so the unreadable size alone ends the run.
    json device = device_with(
        {{{"file", server.url("/fw/2.1/dsp.bin")}, {"md5", md5_text(m_dsp)}, {"size", "a lot"}}});
    EXPECT_EQ(error_of([&] { run(device, {true}); }), "In repository, the size of " +
                                                          server.url("/fw/2.1/dsp.bin") +
                                                          " is not a number of bytes: a lot");
}

// A disk that fills up (here: the process may write no file over 64 KiB)
// ends the download with the reason, and leaves nothing behind.
TEST_F(Download, AFullDiskEndsTheDownloadWithTheReason) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::HttpServer server(m_served.path());  // started before the limit
    const std::string url = server.url("/fw/2.1/main.bin");
    json device = device_with({{{"file", url}, {"md5", md5_text(m_main)}}});
    // Lowers the limit for one scope and restores it even if the code inside throws. The signal
    // must be ignored before the limit drops: by default SIGXFSZ kills the process, while ignored
    // it lets the write fail with an error that can be reported.
    struct FileSizeLimit {
        rlimit saved{};
        void (*old_handler)(int);
        FileSizeLimit() : old_handler(std::signal(SIGXFSZ, SIG_IGN)) {
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            // Only the soft limit changes, so the destructor can raise it again without
            // privileges. 65536 is less than the file's 70004 bytes, so the write fails partway
            // through.
            small.rlim_cur = 65536;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        ~FileSizeLimit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, old_handler);
        }
    };
    std::string error;
    {
        const FileSizeLimit limit;
        // The message is carried out of the block, so the checks run with the normal limit back in
        // force.
        error = error_of([&] { run(device, {true}); });
    }
    EXPECT_EQ(error, "Cannot write what " + url + " sent: File too large");
    EXPECT_TRUE(std::filesystem::is_empty(cached(url).parent_path()));
    EXPECT_FALSE(entry_of(device, 'a').contains("local_path"));
}

}  // namespace

namespace {

// The staging folders: private, gone with their run; one that a killed run
// left behind is removed by the next, one still in use or just made is not.
TEST(StagingFolders, PrivateGoneWithTheirRunAndLeftOnesCleared) {
    korvan::test::TempDir cache("korvan-cache");
    // Sets the time two hours back. It must come after files are written into a folder, because
    // adding an entry renews the folder's own time.
    auto age = [](const std::filesystem::path& path) {
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    };
    std::filesystem::path gone;
    {
        const StagingFolder first(cache.path());
        gone = first.path();
        EXPECT_EQ(std::filesystem::status(gone).permissions(), std::filesystem::perms::owner_all);
    }
    EXPECT_FALSE(std::filesystem::exists(gone));

    const auto live = std::make_unique<StagingFolder>(cache.path());
    // Just as old as the abandoned folder below, so age alone must not decide: a folder whose
    // owner still exists stays.
    age(live->path());
    const auto left = cache.write("staged-killed1/3-fpga.bin", "left behind");
    age(left.parent_path());
    const auto fresh = cache.write("staged-justmade/1-fpga.bin", "being made");
    // Aged as well, but its name lacks the "staged-" prefix, which shows that the clearing leaves
    // the cached downloads alone.
    const auto other = cache.write("fw-folder/keep.bin", "not ours");
    age(other.parent_path());

    // Creating a staging folder is what clears the old ones. Of the four folders present just one
    // goes: it has the prefix, is old and has no owner.
    const StagingFolder next(cache.path());
    EXPECT_FALSE(std::filesystem::exists(left.parent_path()));
    EXPECT_TRUE(std::filesystem::exists(live->path()));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
