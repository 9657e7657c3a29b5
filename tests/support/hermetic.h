#pragma once
// What a test needs from the hermetic runner (scripts/hermetic-run): a private
// network namespace with only loopback, and an X display. A test that needs
// one of them skips itself with the reason when it is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace korvan::test {

// Empty when the process runs inside the runner's private network namespace
// (only the loopback interface exists); otherwise why not.
std::string netns_unavailable_reason();

// Empty when an X display can be reached; otherwise why not.
std::string display_unavailable_reason();

// Folder for screenshots and other files a reviewer should see; created on demand.
std::filesystem::path artifact_dir(const std::string& sub = {});

// The repository's root folder and the build tree.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();

}  // namespace korvan::test

#define KORVAN_REQUIRE_NETNS()                                                   \
    do {                                                                         \
        if (auto korvan_reason_ = ::korvan::test::netns_unavailable_reason();    \
            !korvan_reason_.empty())                                             \
            GTEST_SKIP() << korvan_reason_;                                      \
    } while (0)

#define KORVAN_REQUIRE_DISPLAY()                                                 \
    do {                                                                         \
        if (auto korvan_reason_ = ::korvan::test::display_unavailable_reason();  \
            !korvan_reason_.empty())                                             \
            GTEST_SKIP() << korvan_reason_;                                      \
    } while (0)
