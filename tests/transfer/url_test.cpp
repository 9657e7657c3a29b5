/*
 * Tests the helpers that take URLs apart, classify them and build them from paths. The three
 * splitting helpers map text to text, so they share check_table, which runs a list of inputs
 * through the function it is given. Classification has its own table because one URL has two
 * answers, and the path test builds part of its expectation from the current directory.
 */
#include "transfer/url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// A mismatch does not stop the loop, so one run reports every wrong row, each with the call that
// produced it.
void check_table(const char* name, const std::function<std::string(const std::string&)>& f,
                 const std::vector<TextCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(f(c.input), c.expected) << name << "(\"" << c.input << "\")";
}

TEST(UrlHelpers, StripDomain) {
    check_table("strip_domain", strip_domain,
                {
                    {"https://updates.korvan.example/catalog/a.json?x=1", "/catalog/a.json?x=1"},
                    {"HTTPS://Updates.Korvan.Example/fw/x.bin", "/fw/x.bin"},
                    {"http://host:8080/", "/"},
                    {"updates.korvan.example", "/"},
                    {"https://updates.korvan.example", "/"},
                    {"", ""},
                    {"/already/a/path", "/already/a/path"},
                    // The host part of the pattern takes "file:"; the rest is still
                    // an absolute POSIX path.
                    {"file:///tmp/cache/x.bin", "///tmp/cache/x.bin"},
                });
}

// A slash in the query or fragment must not count as a separator: "image.bin?token=a/b" gives
// "image.bin", not "b".
TEST(UrlHelpers, FilenameFromUrl) {
    check_table("filename_from_url", filename_from_url,
                {
                    {"https://h.example/fw/image.bin", "image.bin"},
                    {"https://h.example/fw/image.bin?token=a/b", "image.bin"},
                    {"https://h.example/fw/image.bin#part/two", "image.bin"},
                    {"https://h.example/fw/", ""},
                    {"image.bin", "image.bin"},
                    {"", ""},
                    {"file:///tmp/x/y.hex", "y.hex"},
                });
}

// A trailing slash does not make a level of its own: "catalog/sub/" gives the parent "catalog", as
// "catalog/sub" would. Text without a slash has no directory and gives an empty string.
TEST(UrlHelpers, DirnameFromUrl) {
    check_table("dirname_from_url", dirname_from_url,
                {
                    {"https://h.example/catalog/main.json?v=/x/y", "https://h.example/catalog"},
                    {"https://h.example/catalog/sub/", "https://h.example/catalog"},
                    {"https://h.example/catalog/a.json#frag/ment", "https://h.example/catalog"},
                    {"main.json", ""},
                    {"", ""},
                    {"file:///tmp/lab/catalog.json", "file:///tmp/lab"},
                });
}

TEST(UrlHelpers, AbsoluteAndLocal) {
    struct Case {
        std::string url;
        bool absolute;
        bool local;
    };
    const std::vector<Case> cases = {
        {"//cdn.example/x.json", true, false},
        {"file:///tmp/x.json", true, true},
        {"file://", true, true},
        {"https://h.example/x.json", true, false},
        {"svn+ssh://h/x", true, false},
        {"C:\\catalog\\x.json", true, false},
        {"FILE:///tmp/x.json", true, false},
        {"/x.json", false, false},
        {"sub/x.json", false, false},
        {"1http://h/x", false, false},
        {"file:/", true, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_absolute_url(c.url), c.absolute) << c.url;
        EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
    }
}

TEST(UrlHelpers, PathToFileUrl) {
    const auto cwd = std::filesystem::current_path();
    // Doubled slashes, "." and "x/.." are all folded away.
    EXPECT_EQ(path_to_file_url("/tmp//lab/./x/../fw.bin"), "file:///tmp/lab/fw.bin");
    // A relative path is taken from the current directory, and the space stays as it is instead of
    // becoming %20.
    EXPECT_EQ(path_to_file_url("sub/../fw image.bin"), "file://" + (cwd / "fw image.bin").string());
}

}  // namespace
