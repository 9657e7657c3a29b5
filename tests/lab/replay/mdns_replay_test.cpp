// mDNS answers recorded by the querier come back from the replaying
// responder: a query against the replay logs the same records as the
// recorded one.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lab/replay/mdns_replay.h"
#include "mdns/mdns.h"
#include "platform/mdns/dns_packet_builder.h"
#include "platform/mdns/scripted_mdns_responder.h"
#include "session/session_record.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace korvan::test;

namespace {

constexpr uint16_t kPort = 25353;  // not the real mDNS port: no other test's responder hears it
const char* const kService = "_netaudio-arc._udp.local.";

std::vector<std::string> query_lines() {
    std::mutex mutex;
    std::vector<std::string> lines;
    mdns_cpp::Logger::setLoggerSink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    mdns_cpp::mDNS querier;
    querier.setQueryPort(kPort);
    querier.executeQuery(kService, 300);
    mdns_cpp::Logger::setLoggerSink({});
    // The records only: the socket and address lines depend on the machine.
    std::vector<std::string> records;
    for (const std::string& line : lines)
        if (line.find("korvan-kl1") != std::string::npos)
            records.push_back(line);
    return records;
}

TEST(MdnsReplay, RecordedAnswersAreAnsweredAgain) {
    KORVAN_REQUIRE_NETNS();
    const std::string instance = "korvan-kl1._netaudio-arc._udp.local";
    DnsPacketBuilder answer;
    answer.header(0x8400, 0, 1, 0, 0).name("_netaudio-arc._udp.local");
    answer.rr(12, 1, 120, static_cast<uint16_t>(instance.size() + 2)).name(instance);

    TempDir dir("korvan-mdns-replay");
    std::vector<std::string> recorded;
    {
        session_record::Recorder recorder(dir / "mdns.ksr", json::object());
        session_record::Installed installed(recorder);
        ScriptedMdnsResponder responder(answer.bytes(), kPort, nullptr, kPort,
                                        "_netaudio-arc._udp.local");
        recorded = query_lines();
    }
    ASSERT_FALSE(recorded.empty()) << "the scripted responder was not heard";
    const auto lines = session_record::read_session(dir / "mdns.ksr");
    ASSERT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const json& e) { return e.value("ev", "") == "answer"; }));

    lab_replay::MdnsReplay replay(lines, kPort);
    EXPECT_EQ(query_lines(), recorded);
    EXPECT_EQ(replay.questions_answered(), 1);
}

TEST(MdnsReplay, ARecordingWithoutQueriesTakesNoPort) {
    const std::vector<json> lines = {{{"format", "korvan-session"}, {"version", 1}}};
    lab_replay::MdnsReplay first(lines, kPort);
    lab_replay::MdnsReplay second(lines, kPort);  // neither listens
    EXPECT_EQ(first.questions_answered(), 0);
}

}  // namespace
