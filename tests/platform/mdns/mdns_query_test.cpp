// The querier against a real responder (python3-zeroconf) on loopback inside
// the test runner's private network namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "mdns/mdns.h"
#include "platform/mdns/mdns_test_responder.h"
#include "support/hermetic.h"

namespace {

using korvan::test::MdnsInstance;
using korvan::test::MdnsResponder;

const char* const kService = "_netaudio-cmc._udp.local.";

// Captures the logger's lines for as long as it lives. The sink holds a plain pointer to this
// object, so the destructor must replace it before the mutex and the lines are gone.
class LineCollector {
public:
    LineCollector() {
        mdns_cpp::Logger::setLoggerSink([this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LineCollector() { mdns_cpp::Logger::setLoggerSink({}); }
    // Returns a copy taken under the lock, so callers can walk it while the sink goes on adding
    // lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The pattern has to fit the whole line, including the newline at its end, and not just a part
    // of it.
    bool any(const std::string& pattern) {
        const std::regex re(pattern);
        auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& l) { return std::regex_match(l, re); });
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST(MdnsQuery, ReportsEveryRecordOfTheReplyInTheLineFormats) {
    KORVAN_REQUIRE_NETNS();
    MdnsResponder responder(
        kService, {MdnsInstance{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=K1", "empty="}}});
    // Without this wait the question could go out before the responder listens, and the test would
    // fail on timing.
    ASSERT_TRUE(responder.wait_ready()) << responder.errors();
    LineCollector collector;
    mdns_cpp::mDNS querier;
    querier.executeQuery(kService, 1000);

    const std::string src = R"(127\.0\.0\.1:5353 : )";
    const std::string owner = R"(dev1\._netaudio-cmc\._udp\.local\.)";
    // The ttl and length are the responder's choice, so any number passes; the class, names and
    // port are fixed.
    EXPECT_TRUE(collector.any(src + R"(answer _netaudio-cmc\._udp\.local\. PTR )" + owner +
                              R"( rclass 0x1 ttl \d+ length \d+\n)"));
    EXPECT_TRUE(collector.any(src + "additional " + owner +
                              R"( SRV dev1\.local\. priority 0 weight 0 port 4440\n)"));
    EXPECT_TRUE(collector.any(src + "additional " + owner + " TXT mf = Korvan\n"));
    EXPECT_TRUE(collector.any(src + "additional " + owner + " TXT model = K1\n"));
    EXPECT_TRUE(collector.any(src + "additional " + owner + " TXT empty\n"));
    EXPECT_TRUE(collector.any(src + R"(additional dev1\.local\. A 127\.0\.0\.1\n)"));
    EXPECT_TRUE(collector.any("Sending mDNS query: " + std::string(kService) + "\n"));
}

// Silence is no error: the querier must come back without an exception and must have reached the
// reading step.
TEST(MdnsQuery, ReturnsWithoutRecordsWhenNobodyAnswers) {
    KORVAN_REQUIRE_NETNS();
    LineCollector collector;
    mdns_cpp::mDNS querier;
    querier.executeQuery(kService, 300);
    EXPECT_FALSE(collector.any(".* : answer .*"));
    EXPECT_TRUE(collector.any("Reading mDNS query replies\n"));
}

TEST(MdnsQuery, ThrowsWhenNoInterfaceCanCarryTheQuery) {
    KORVAN_REQUIRE_NETNS();
    // A child in a network namespace of its own, whose only interface (lo)
    // is down, has nowhere to send the question.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 for the expected exception, 2 when the namespace
    // is refused, 3 for another message, 4 when nothing was thrown. It leaves by _exit so that it
    // does not run the exit handlers or flush the buffers it inherited from the test runner.
    if (child == 0) {
        // unshare moves just the calling process, which is why the test forks: the runner keeps
        // its own network for the tests that follow.
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(2);
        mdns_cpp::Logger::setLoggerSink([](const std::string&) {});
        try {
            mdns_cpp::mDNS().executeQuery(kService, 100);
        } catch (const std::runtime_error& e) {
            ::_exit(std::string(e.what()) == "Failed to open any client sockets" ? 0 : 3);
        }
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 2 says the environment lacks the right to do this, which tells nothing about the
    // querier, so the test is skipped.
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot create a network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
