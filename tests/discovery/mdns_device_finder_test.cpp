// The network device finder: its reading of the querier's log lines, the TXT
// filter, and whole queries against a zeroconf responder on loopback.
#include "discovery/mdns_device_finder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "platform/mdns/dns_packet_builder.h"
#include "platform/mdns/mdns_test_responder.h"
#include "platform/mdns/scripted_mdns_responder.h"
#include "support/hermetic.h"
#include "support/log_capture.h"

namespace {

using Entry = MdnsDeviceFinder::MdnsEntry;
namespace dns = mdns_cpp::dns;
using korvan::test::DnsPacketBuilder;
using korvan::test::MdnsInstance;
using korvan::test::MdnsResponder;
using korvan::test::ScriptedMdnsResponder;

// Written with the final dot, as names appear in the querier's log lines.
const char* const kService = "_netaudio-cmc._udp.local.";

// Feeds the lines in order to a single reader, because an entry grows over several lines: a PTR
// answer opens it, and later SRV and TXT lines complete it. The entries are taken once at the end.
std::vector<Entry> parse(const std::vector<std::string>& lines) {
    MdnsDeviceFinder::ReplyReader reader;
    for (const auto& line : lines)
        reader.read(line);
    return reader.take();
}

// The PTR answer for dev1 opens the only entry. Its SRV line gives the host name, and its TXT
// lines give the pairs: the second model replaces K1, only the first word of "K2 extra" is kept,
// and flag without a value becomes an empty string. The authority line adds no sn, and the AAAA
// answer opens no entry.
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
    // Only the PTR answer makes an entry.
    ASSERT_EQ(entries.size(), 1u);
    // The address is the reply's source without its port; it is not read from an address record.
    EXPECT_EQ(entries[0].ip, "192.168.1.20");
    EXPECT_EQ(entries[0].hostname, "dev1.local.");
    const std::map<std::string, std::string> txt = {
        {"mf", "Korvan"}, {"model", "K2"}, {"flag", ""}};
    EXPECT_EQ(entries[0].txt, txt);
}

// Puts a record into the querier's line form with a fixed IPv4 source. Cases that need another
// source write the prefix out themselves.
std::string v4(const std::string& rest) {
    return "10.0.0.7:5353 : " + rest + "\n";
}

// The section is fixed to answer, since only a PTR there opens an entry. For dev1 the target
// becomes dev1._x._udp.local., the owner name that srv and txt build for the same instance.
std::string ptr(const std::string& instance) {
    return "answer _x._udp.local. PTR " + instance + "._x._udp.local. rclass 0x1 ttl 10 length 7";
}

// The section is a parameter because the cases place the same record in the additional and in the
// answer section.
std::string srv(const std::string& section, const std::string& instance, const std::string& host) {
    return section + " " + instance + "._x._udp.local. SRV " + host +
           " priority 0 weight 0 port 4440";
}

// The pair is passed as the querier prints it, with blanks around the equals sign: "model = K1".
std::string txt(const std::string& section, const std::string& instance, const std::string& pair) {
    return section + " " + instance + "._x._udp.local. TXT " + pair;
}

// Each instance keeps its own host and TXT pairs, matched by its name and the
// reply's source, wherever its records stand in the reply.
TEST(MdnsDeviceFinder, EachInstanceKeepsItsOwnRecords) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<Entry> expected;
    };
    // In the first case both PTR lines come before any SRV, so a reader that filled just the
    // latest entry would give dev2 the records of dev1. Names match without regard to case, as DNS
    // requires. In the case of foreign records, a different instance, a different source and the
    // authority section each leave the entry's fields empty. Replies from two sources stay two
    // entries even for one instance name.
    const Case cases[] = {
        {"two instances in one reply",
         {v4(ptr("dev1")), v4(ptr("dev2")), v4(srv("additional", "dev1", "a.local.")),
          v4(txt("additional", "dev1", "model = K1")), v4(srv("additional", "dev2", "b.local.")),
          v4(txt("additional", "dev2", "model = K2")), v4("additional a.local. A 10.0.0.7")},
         {{"10.0.0.7", "a.local.", {{"model", "K1"}}},
          {"10.0.0.7", "b.local.", {{"model", "K2"}}}}},
        {"records in the answer section",
         {v4(ptr("dev1")), v4(srv("answer", "dev1", "a.local.")),
          v4(txt("answer", "dev1", "model = K1")), v4("answer a.local. A 10.0.0.7")},
         {{"10.0.0.7", "a.local.", {{"model", "K1"}}}}},
        {"an IPv6 source",
         {"[fe80::1:2]:5353 : " + ptr("dev1") + "\n",
          "[fe80::1:2]:5353 : " + srv("additional", "dev1", "a.local.") + "\n"},
         {{"fe80::1:2", "a.local.", {}}}},
        {"names that differ in case",
         {v4(ptr("Dev1")), v4(srv("additional", "dEV1", "a.local."))},
         {{"10.0.0.7", "a.local.", {}}}},
        {"records of another instance or source",
         {v4(ptr("dev1")), v4(srv("additional", "dev2", "b.local.")),
          "10.0.0.8:5353 : " + srv("additional", "dev1", "c.local.") + "\n",
          v4(txt("authority", "dev1", "model = K9"))},
         {{"10.0.0.7", "", {}}}},
        {"one device answering twice",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local.")),
          "[::1]:5353 : " + ptr("dev1") + "\n",
          "[::1]:5353 : " + srv("additional", "dev1", "b.local.") + "\n"},
         {{"10.0.0.7", "a.local.", {}}, {"::1", "b.local.", {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = parse(c.lines);
        // Guards the indexing of c.expected below. Entries are compared by position, so the
        // expected ones stand in the order of their PTR lines.
        ASSERT_EQ(entries.size(), c.expected.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].ip, c.expected[i].ip) << i;
            EXPECT_EQ(entries[i].hostname, c.expected[i].hostname) << i;
            EXPECT_EQ(entries[i].txt, c.expected[i].txt) << i;
        }
    }
}

// An answer is believed only when the device answers for itself: its host is
// a ".local" name and the reply came from an address announced for that name
// in the same reply. Everything else is refused with a reason.
TEST(MdnsDeviceFinder, KeepsOnlyAnswersFromTheAddressTheyAnnounce) {
    const std::string from2 = "10.0.0.8:5353 : ";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> kept;  // "ip hostname"
        std::string refusal;            // a part of the one refusal, or empty
    };
    const Case cases[] = {
        {"the device answers for itself",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local.")),
          v4("additional a.local. A 10.0.0.7")},
         {"10.0.0.7 a.local."},
         ""},
        {"names in another case, without the final dot",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "A.Local")),
          v4("additional a.local. A 10.0.0.7")},
         {"10.0.0.7 A.Local"},
         ""},
        {"one of several addresses",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local.")),
          v4("additional a.local. A 10.0.0.9"), v4("additional a.local. A 10.0.0.7")},
         {"10.0.0.7 a.local."},
         ""},
        {"an IPv6 link-local device",
         {"[fe80::1:2]:5353 : " + ptr("dev1") + "\n",
          "[fe80::1:2]:5353 : " + srv("additional", "dev1", "a.local.") + "\n",
          "[fe80::1:2]:5353 : additional a.local. AAAA fe80::1:2\n"},
         {"fe80::1:2 a.local."},
         ""},
        {"another address announced than the one answering",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local.")),
          v4("additional a.local. A 10.0.0.20")},
         {},
         "came from 10.0.0.7"},
        {"the address announced by another source",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local.")),
          from2 + "additional a.local. A 10.0.0.7\n"},
         {},
         "not an address a.local. announces"},
        {"the address of another host",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local.")),
          v4("additional b.local. A 10.0.0.7")},
         {},
         "not an address a.local. announces"},
        {"no address at all",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "a.local."))},
         {},
         "not an address"},
        {"a host outside .local",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "evil.example.com.")),
          v4("additional evil.example.com. A 10.0.0.7")},
         {},
         "evil.example.com., which is not a \".local\" name"},
        {"a name that only ends in local",
         {v4(ptr("dev1")), v4(srv("additional", "dev1", "evil-local.")),
          v4("additional evil-local. A 10.0.0.7")},
         {},
         "not a \".local\" name"},
        {"no host", {v4(ptr("dev1")), v4("additional a.local. A 10.0.0.7")}, {}, "names no host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MdnsDeviceFinder::ReplyReader reader;
        for (const auto& line : c.lines)
            reader.read(line);
        std::vector<std::string> refused;
        std::vector<std::string> kept;
        for (const auto& entry : reader.take_checked(refused))
            kept.push_back(entry.ip + " " + entry.hostname);
        EXPECT_EQ(kept, c.kept);
        if (c.refusal.empty()) {
            EXPECT_TRUE(refused.empty()) << refused.front();
        } else {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_NE(refused[0].find(c.refusal), std::string::npos) << refused[0];
        }
        EXPECT_TRUE(reader.entries().empty());
    }
    for (const auto& [name, local] :
         std::vector<std::pair<std::string, bool>>{{"a.local.", true},
                                                   {"a.LOCAL", true},
                                                   {"local.", true},
                                                   {"a.local.com", false},
                                                   {"alocal", false},
                                                   {"", false},
                                                   {"a.local..", false}})
        EXPECT_EQ(is_local_name(name), local) << name;
}

TEST(MdnsDeviceFinder, AnswersOnlyInTheAdditionalSectionMakeNoEntry) {
    // Without a PTR answer there is no entry for these records to attach to, so they are dropped.
    EXPECT_TRUE(parse({"10.0.0.1:5353 : additional dev1.local. A 10.0.0.1\n",
                       "10.0.0.1:5353 : additional dev1._x.local. TXT mf = Korvan\n"})
                    .empty());
}

TEST(MdnsDeviceFinder, OverlongWordsAreCutInsteadOfOverrunning) {
    // Far beyond the reader's limit of 255 characters a word; it serves as host name, key and
    // value in turn.
    const std::string big(1000, 'h');
    const auto entries =
        parse({"1.2.3.4:5353 : answer a PTR b\n", "1.2.3.4:5353 : additional b SRV " + big + "\n",
               "1.2.3.4:5353 : additional b TXT " + big + " = " + big + "\n"});
    ASSERT_EQ(entries.size(), 1u);
    // The first 255 of the 1000 characters are kept, and the entry survives instead of being
    // discarded.
    EXPECT_EQ(entries[0].hostname, std::string(255, 'h'));
    // The key is cut at 255 characters; the rest of it then stands where " = "
    // should, so the value stays empty.
    EXPECT_EQ(entries[0].txt.at(std::string(255, 'h')), "");
}

// Cutting at the first colon suits IPv4 and host names only: "[fe80::1]:5353" would shrink to
// "[fe80". For that reason source_address handles the bracketed form itself and returns the
// address without brackets.
TEST(MdnsDeviceFinder, RemovePortKeepsTheTextBeforeTheFirstColon) {
    EXPECT_EQ(remove_port("192.168.1.20:5353"), "192.168.1.20");
    EXPECT_EQ(remove_port("host"), "host");
    EXPECT_EQ(remove_port(""), "");
    EXPECT_EQ(remove_port(":5353"), "");
    // A source address keeps an IPv6 address whole.
    EXPECT_EQ(source_address("192.168.1.20:5353"), "192.168.1.20");
    EXPECT_EQ(source_address("[fe80::1]:5353"), "fe80::1");
}

TEST(MdnsDeviceFinder, TxtFilterNeedsEveryKeyAndAFullMatch) {
    const Entry entry{"1.2.3.4", "dev1.local.", {{"mf", "Korvan"}, {"model", "K1"}, {"flag", ""}}};
    struct Case {
        MdnsDeviceFinder::TxtFilter filter;
        bool passes;
    };
    // Filter values are regular expressions that must match the whole value, with case: "Korv"
    // fails on Korvan and "Korv.*" passes. A key missing from the entry fails even with ".*",
    // whereas a key that is present with an empty value passes it. An empty filter lets every
    // entry through.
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
    // A malformed pattern reaches the caller as an exception and is not treated as a mismatch.
    EXPECT_THROW(MdnsDeviceFinder::passes(entry, {{"mf", "(unclosed"}}), std::regex_error);
}

TEST(MdnsDeviceFinder, FindsOneDeviceAndAppliesTheFilter) {
    KORVAN_REQUIRE_NETNS();
    // The TXT strings are given in wire form, key=value; the checks below expect them split into
    // pairs.
    MdnsResponder responder(kService,
                            {MdnsInstance{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=K1"}}});
    // The query must not go out before the responder is listening, or it could be lost and the
    // search come back empty.
    ASSERT_TRUE(responder.wait_ready()) << responder.errors();

    const auto found = MdnsDeviceFinder::query(kService, {{"mf", "Korvan"}}, 1000, 1000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, "127.0.0.1");
    EXPECT_EQ(found[0].hostname, "dev1.local.");
    const std::map<std::string, std::string> txt = {{"mf", "Korvan"}, {"model", "K1"}};
    EXPECT_EQ(found[0].txt, txt);

    // The same responder is still running, so it is the filter that empties this result: "Korv" is
    // just a part of the value.
    EXPECT_TRUE(MdnsDeviceFinder::query_once(kService, {{"mf", "Korv"}}, 500).empty());
}

// Two devices as two responders, each with its own reply, and as one
// responder (a gateway, say) whose one reply carries both instances.
TEST(MdnsDeviceFinder, FindsTwoDevices) {
    KORVAN_REQUIRE_NETNS();
    const MdnsInstance dev1{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=K1"}};
    const MdnsInstance dev2{"dev2", "dev2.local.", 4441, {"mf=Korvan", "model=K2"}};
    for (bool one_responder : {false, true}) {
        SCOPED_TRACE(one_responder ? "one responder" : "two responders");
        // Declared inside the loop so that the responders of the first pass are destroyed before
        // the second pass starts its own.
        std::vector<std::unique_ptr<MdnsResponder>> responders;
        if (one_responder) {
            responders.push_back(
                std::make_unique<MdnsResponder>(kService, std::vector<MdnsInstance>{dev1, dev2}));
        } else {
            responders.push_back(
                std::make_unique<MdnsResponder>(kService, std::vector<MdnsInstance>{dev1}));
            responders.push_back(
                std::make_unique<MdnsResponder>(kService, std::vector<MdnsInstance>{dev2}));
        }
        for (const auto& responder : responders)
            ASSERT_TRUE(responder->wait_ready()) << responder->errors();
        const auto found = MdnsDeviceFinder::query_once(kService, {{"mf", "Korvan"}}, 1000);
        // A set, because the replies of two responders may arrive in either order.
        std::set<std::string> devices;
        for (const auto& entry : found)
            devices.insert(entry.ip + " " + entry.hostname + " " +
                           (entry.txt.count("model") ? entry.txt.at("model") : "-"));
        // The set would hide an entry reported twice, so the count is checked separately.
        EXPECT_EQ(found.size(), 2u);
        EXPECT_EQ(devices,
                  (std::set<std::string>{"127.0.0.1 dev1.local. K1", "127.0.0.1 dev2.local. K2"}));
    }
}

// Each dot gives way to the length byte of the label after it; the 2 adds the first label's length
// byte and the root. "dev1.local" has 10 characters and takes 1+4+1+5+1 = 12 bytes. The name must
// come without a final dot, or the result is one too large.
uint16_t wire_length(const std::string& dotted) {
    return static_cast<uint16_t>(dotted.size() + 2);  // a length byte per label, the root label
}

// Builds the record data first, since its size has to be written ahead of it. Each string gets a
// single length byte, so it may hold at most 255 characters: "mf=Korvan" becomes a 9 and nine
// characters, and with "model=K1" the data is 10+9 = 19 bytes.
DnsPacketBuilder& txt_record(DnsPacketBuilder& p, const std::string& owner,
                             const std::vector<std::string>& strings) {
    std::string data;
    for (const auto& text : strings)
        data += static_cast<char>(text.size()) + text;
    // In mDNS 0x8001 is the Internet class with the cache-flush bit set, as used for records that
    // belong to one host alone.
    p.name(owner).rr(dns::kTypeTxt, 0x8001, 4500, static_cast<uint16_t>(data.size())).bytes(data);
    return p;
}

// One reply with two instances and, between their records, one that is
// malformed: both instances keep their address, host and TXT pairs.
TEST(MdnsDeviceFinder, ReadsEveryInstanceOfAReplyWithAMalformedRecord) {
    KORVAN_REQUIRE_NETNS();
    const std::string service = "_netaudio-cmc._udp.local";
    DnsPacketBuilder p;
    p.header(0x8400, 0, 2, 0, 7);
    for (const std::string instance : {"dev1", "dev2"}) {
        const std::string target = instance + "." + service;
        p.name(service).rr(dns::kTypePtr, 1, 4500, wire_length(target)).name(target);
    }
    // A TXT string that runs past the end of its record.
    p.name("dev0." + service).rr(dns::kTypeTxt, 0x8001, 4500, 3).u8(10).bytes("ab");
    for (const std::string instance : {"dev1", "dev2"}) {
        const std::string host = instance + ".local";
        p.name(instance + "." + service).rr(dns::kTypeSrv, 0x8001, 120, 6 + wire_length(host));
        p.u16(0).u16(0).u16(4440).name(host);
        txt_record(p, instance + "." + service,
                   {"mf=Korvan", "model=" + std::string(instance == "dev1" ? "K1" : "K2")});
        p.name(host).rr(dns::kTypeA, 0x8001, 120, 4).u8(127).u8(0).u8(0).u8(1);
    }
    ScriptedMdnsResponder responder(p.bytes());

    const auto found = MdnsDeviceFinder::query_once(kService, {{"mf", "Korvan"}}, 500);
    EXPECT_EQ(responder.answered(), 1);
    std::multiset<std::string> got;
    for (const auto& entry : found)
        got.insert(entry.ip + " " + entry.hostname + " " +
                   (entry.txt.count("model") ? entry.txt.at("model") : "-"));
    EXPECT_EQ(got,
              (std::multiset<std::string>{"127.0.0.1 dev1.local. K1", "127.0.0.1 dev2.local. K2"}));
}

TEST(MdnsDeviceFinder, WithoutAResponderRetriesUntilTheMaximumTimeIsSpent) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::LogCapture log;
    // Both captures have to be in place before the query runs: one shows that nothing reaches
    // stdout, the other collects the lines counted below.
    testing::internal::CaptureStdout();
    // 200 ms for each query and 500 ms in all. The maximum is compared between queries and does
    // not cut one short: the third starts with 400 spent and ends at 600.
    const auto found = MdnsDeviceFinder::query(kService, {}, 200, 500);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the querier's lines go to the log
    const std::string out = log.text();
    EXPECT_TRUE(found.empty());
    // Spent 200, 400, 600: three queries, each logged with the prefix.
    size_t queries = 0;
    // Stepping pos by one after a hit keeps find from returning the same place again.
    for (size_t pos = 0;
         (pos = out.find("MDNS_LIBRARY: Sending mDNS query: ", pos)) != std::string::npos; ++pos)
        ++queries;
    EXPECT_EQ(queries, 3u);
}

TEST(MdnsDeviceFinder, AZeroTimeoutRunsOneQueryInsteadOfLoopingForever) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::LogCapture log;
    // A timeout of 0 adds nothing to the time spent, so the sum would stay below 500 for good if
    // it alone ended the loop.
    EXPECT_TRUE(MdnsDeviceFinder::query(kService, {}, 0, 500).empty());
    const std::string out = log.text();
    // The first and the last occurrence are the same place, so no second query was logged.
    EXPECT_EQ(out.find("Sending mDNS query"), out.rfind("Sending mDNS query"));
}

// A reply built by the test: the PTR, SRV and A records of one instance.
std::vector<uint8_t> instance_reply(const std::string& host, const std::vector<uint8_t>& address) {
    const std::string service = "_netaudio-cmc._udp.local";
    const std::string instance = "dev1." + service;
    DnsPacketBuilder p;
    p.header(0x8400, 0, 1, 0, 3);
    p.name(service).rr(dns::kTypePtr, 1, 4500, wire_length(instance)).name(instance);
    p.name(instance).rr(dns::kTypeSrv, 0x8001, 120, 6 + wire_length(host));
    p.u16(0).u16(0).u16(4440).name(host);
    txt_record(p, instance, {"mf=Korvan", "model=K1"});
    p.name(host).rr(dns::kTypeA, 0x8001, 120, 4);
    for (uint8_t byte : address)
        p.u8(byte);
    return p.bytes();
}

// Hostile responders on the link: one that answers from 127.0.0.2 for the
// address 127.0.0.1, one that names a host on the internet, one that sends
// from another port than mDNS's. None of them makes an entry; a host that
// answers for its own address does.
TEST(MdnsDeviceFinder, RefusesAnswersThatDoNotComeFromTheDeviceTheyName) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        const char* name;
        std::string host;
        std::vector<uint8_t> address;
        const char* from;
        uint16_t from_port;
        std::string expected;  // "ip hostname", or empty for none
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"for another address",
         "dev1.local",
         {127, 0, 0, 1},
         "127.0.0.2",
         5353,
         "",
         "came from 127.0.0.2, which is not an address dev1.local. announces"},
        {"a host outside .local",
         "evil.example.com",
         {127, 0, 0, 1},
         "127.0.0.1",
         5353,
         "",
         "evil.example.com., which is not a \".local\" name"},
        {"from another port",
         "dev1.local",
         {127, 0, 0, 1},
         "127.0.0.1",
         5354,
         "",
         "Ignoring a reply from 127.0.0.1:5354: not sent from the mDNS port"},
        {"for itself",
         "dev1.local",
         {127, 0, 0, 2},
         "127.0.0.2",
         5353,
         "127.0.0.2 dev1.local.",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvan::test::LogCapture log;
        ScriptedMdnsResponder responder(instance_reply(c.host, c.address), 5353, c.from,
                                        c.from_port);
        const auto found = MdnsDeviceFinder::query_once(kService, {{"mf", "Korvan"}}, 400);
        EXPECT_EQ(responder.answered(), 1);
        std::vector<std::string> got;
        for (const auto& entry : found)
            got.push_back(entry.ip + " " + entry.hostname);
        EXPECT_EQ(got, c.expected.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.expected});
        if (!c.logged.empty()) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

// The same with a real responder (python3-zeroconf) that announces an address
// other than its own: the answer is refused.
TEST(MdnsDeviceFinder, ARealResponderAnnouncingAnotherAddressIsRefused) {
    KORVAN_REQUIRE_NETNS();
    MdnsInstance liar{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=K1"}};
    liar.address = "127.0.0.2";
    MdnsResponder responder(kService, {liar});
    ASSERT_TRUE(responder.wait_ready()) << responder.errors();
    korvan::test::LogCapture log;
    EXPECT_TRUE(MdnsDeviceFinder::query(kService, {{"mf", "Korvan"}}, 800, 800).empty());
    EXPECT_NE(log.text().find("mDNS answer refused: "), std::string::npos) << log.text();
}

}  // namespace
