// The network device finder: its reading of the querier's log lines, the TXT
// filter, and whole queries against a zeroconf responder on loopback.
#include "discovery/mdns_device_finder.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/mdns/mdns_test_responder.h"
#include "support/hermetic.h"

namespace {

using Entry = MdnsDeviceFinder::MdnsEntry;
using korvan::test::MdnsInstance;
using korvan::test::MdnsResponder;

const char* const kService = "_netaudio-cmc._udp.local.";

std::vector<Entry> parse(const std::vector<std::string>& lines) {
    std::vector<Entry> entries;
    for (const auto& line : lines)
        MdnsDeviceFinder::parse_log_line(line, entries);
    return entries;
}

TEST(MdnsDeviceFinder, ReadsAnswerSrvAndTxtLinesIntoEntries) {
    const auto entries = parse({
        "Opened 1 socket for mDNS query\n",
        "Sending mDNS query: _netaudio-cmc._udp.local.\n",
        "192.168.1.20:5353 : additional dev0._x.local. SRV early.local. priority 0 weight 0 "
        "port 1\n",  // before any answer: ignored
        "192.168.1.20:5353 : answer _netaudio-cmc._udp.local. PTR dev1._netaudio-cmc._udp.local. "
        "rclass 0x1 ttl 4500 length 7\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. SRV dev1.local. priority "
        "0 weight 0 port 4440\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT mf = Korvan\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT model = K1\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT model = K2 extra\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT flag\n",
        "192.168.1.20:5353 : authority dev1._netaudio-cmc._udp.local. TXT sn = 1\n",
        "[fe80::1]:5353 : answer dev2.local. AAAA fe80::1\n",
        "Closing 1 socket\n",
    });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].ip, "192.168.1.20");
    EXPECT_EQ(entries[0].hostname, "dev1.local.");
    const std::map<std::string, std::string> txt = {
        {"mf", "Korvan"}, {"model", "K2"}, {"flag", ""}};
    EXPECT_EQ(entries[0].txt, txt);
    // Any record type in the answer section makes an entry; an IPv6 source
    // keeps what precedes the first colon.
    EXPECT_EQ(entries[1].ip, "[fe80");
    EXPECT_EQ(entries[1].hostname, "");
}

TEST(MdnsDeviceFinder, AnswersOnlyInTheAdditionalSectionMakeNoEntry) {
    EXPECT_TRUE(parse({"10.0.0.1:5353 : additional dev1.local. A 10.0.0.1\n",
                       "10.0.0.1:5353 : additional dev1._x.local. TXT mf = Korvan\n"})
                    .empty());
}

TEST(MdnsDeviceFinder, OverlongWordsAreCutInsteadOfOverrunning) {
    const std::string big(1000, 'h');
    const auto entries =
        parse({"1.2.3.4:5353 : answer a PTR b\n", "1.2.3.4:5353 : additional x SRV " + big + "\n",
               "1.2.3.4:5353 : additional x TXT " + big + " = " + big + "\n"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].hostname, std::string(255, 'h'));
    // The key is cut at 255 characters; the rest of it then stands where " = "
    // should, so the value stays empty.
    EXPECT_EQ(entries[0].txt.at(std::string(255, 'h')), "");
}

TEST(MdnsDeviceFinder, RemovePortKeepsTheTextBeforeTheFirstColon) {
    EXPECT_EQ(remove_port("192.168.1.20:5353"), "192.168.1.20");
    EXPECT_EQ(remove_port("host"), "host");
    EXPECT_EQ(remove_port(""), "");
    EXPECT_EQ(remove_port(":5353"), "");
}

TEST(MdnsDeviceFinder, TxtFilterNeedsEveryKeyAndAFullMatch) {
    const Entry entry{"1.2.3.4", "dev1.local.", {{"mf", "Korvan"}, {"model", "K1"}, {"flag", ""}}};
    struct Case {
        MdnsDeviceFinder::TxtFilter filter;
        bool passes;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{{"mf", "Korvan"}}, true},
        {{{"mf", "Korv"}}, false},
        {{{"mf", "korvan"}}, false},
        {{{"mf", "Korv.*"}, {"model", "K[0-9]"}}, true},
        {{{"mf", "Korvan"}, {"sn", ".*"}}, false},
        {{{"flag", ".*"}}, true},
        {{{"flag", "x"}}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(MdnsDeviceFinder::passes(entry, cases[i].filter), cases[i].passes)
            << "case " << i;
    EXPECT_THROW(MdnsDeviceFinder::passes(entry, {{"mf", "(unclosed"}}), std::regex_error);
}

TEST(MdnsDeviceFinder, FindsOneDeviceAndAppliesTheFilter) {
    KORVAN_REQUIRE_NETNS();
    MdnsResponder responder(kService,
                            {MdnsInstance{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=K1"}}});
    ASSERT_TRUE(responder.wait_ready()) << responder.errors();

    const auto found = MdnsDeviceFinder::query(kService, {{"mf", "Korvan"}}, 1000, 1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, "127.0.0.1");
    EXPECT_EQ(found[0].hostname, "dev1.local.");
    const std::map<std::string, std::string> txt = {{"mf", "Korvan"}, {"model", "K1"}};
    EXPECT_EQ(found[0].txt, txt);

    EXPECT_TRUE(MdnsDeviceFinder::query_once(kService, {{"mf", "Korv"}}, 500).empty());
}

TEST(MdnsDeviceFinder, FindsTwoDevices) {
    KORVAN_REQUIRE_NETNS();
    // Two devices are two responders, each answering with its own reply.
    MdnsResponder first(kService,
                        {MdnsInstance{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=K1"}}});
    MdnsResponder second(kService,
                         {MdnsInstance{"dev2", "dev2.local.", 4441, {"mf=Korvan", "model=K2"}}});
    ASSERT_TRUE(first.wait_ready()) << first.errors();
    ASSERT_TRUE(second.wait_ready()) << second.errors();
    const auto found = MdnsDeviceFinder::query_once(kService, {{"mf", "Korvan"}}, 1000);
    ASSERT_EQ(found.size(), 2u);
    std::set<std::string> hosts, models;
    for (const auto& entry : found) {
        hosts.insert(entry.hostname);
        models.insert(entry.txt.count("model") ? entry.txt.at("model") : "");
    }
    EXPECT_EQ(hosts, (std::set<std::string>{"dev1.local.", "dev2.local."}));
    EXPECT_EQ(models, (std::set<std::string>{"K1", "K2"}));
}

TEST(MdnsDeviceFinder, WithoutAResponderRetriesUntilTheMaximumTimeIsSpent) {
    KORVAN_REQUIRE_NETNS();
    testing::internal::CaptureStdout();
    const auto found = MdnsDeviceFinder::query(kService, {}, 200, 500);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(found.empty());
    // Spent 200, 400, 600: three queries, each echoed with the prefix.
    size_t queries = 0;
    for (size_t pos = 0;
         (pos = out.find("MDNS_LIBRARY: Sending mDNS query: ", pos)) != std::string::npos; ++pos)
        ++queries;
    EXPECT_EQ(queries, 3u);
}

TEST(MdnsDeviceFinder, AZeroTimeoutRunsOneQueryInsteadOfLoopingForever) {
    KORVAN_REQUIRE_NETNS();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(MdnsDeviceFinder::query(kService, {}, 0, 500).empty());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Sending mDNS query"), out.rfind("Sending mDNS query"));
}

}  // namespace
