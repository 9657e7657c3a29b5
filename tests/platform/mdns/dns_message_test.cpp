// The DNS decoder and the record log lines, on hand-built packets: a full
// DNS-SD reply with compression, and packets a hostile host could send.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "mdns/record_log.h"
#include "platform/mdns/dns_packet_builder.h"

namespace {

using korvan::test::DnsPacketBuilder;
using namespace mdns_cpp;

// Joins the log lines of the records in packet order, under one fixed source address. A record may
// give several lines, as a TXT with several keys does, or none, so a line's index is not a
// record's index.
std::vector<std::string> all_lines(const dns::Message& message) {
    std::vector<std::string> lines;
    for (const auto& rr : message.records)
        for (auto& line : record_lines("192.168.1.20:5353", rr))
            lines.push_back(line);
    return lines;
}

TEST(DnsMessage, DecodesADnsSdReplyWithCompressionIntoTheLogLines) {
    DnsPacketBuilder p;
    p.header(0x8400, 0, 1, 0, 6);
    // Compression pointers count from the start of the message, so size() taken just before a name
    // is written is that name's offset: here 12, right after the header.
    const uint16_t service = static_cast<uint16_t>(p.size());
    p.name("_netaudio-cmc._udp.local");
    // Steps over two labels and their length bytes to reach "local" inside the service name: 12 +
    // 1 + 13 + 1 + 4 = 31. Another service name needs other numbers here.
    const uint16_t local = static_cast<uint16_t>(service + 1 + 13 + 1 + 4);
    // The length goes out before the data and the builder does not check it, so it is counted by
    // hand: "dev1" takes 1 + 4 bytes and the pointer 2, which makes 7.
    p.rr(dns::kTypePtr, 1, 4500, 7);
    // The PTR target starts at 12 + 26 + 10 = 48. The SRV and TXT records use it as their owner
    // name, so the decoder must follow a pointer to a name that itself ends in a pointer.
    const uint16_t instance = static_cast<uint16_t>(p.size());
    p.labels("dev1").pointer(service);
    // 0x8001 is class IN with the mDNS cache-flush bit set. The data is three 16-bit fields, 6
    // bytes, and a 7-byte compressed target.
    p.pointer(instance).rr(dns::kTypeSrv, 0x8001, 120, 6 + 7);
    p.u16(0).u16(5).u16(4440).labels("dev1").pointer(local);
    // The lengths 4 and 6 stand in literals of their own because a hex escape swallows the hex
    // digits after it: "\x04flag" would take the f into the number. "flag" has no "=" and gives no
    // line below, while "empty=" gives its key alone.
    const std::string txt =
        std::string("\x09mf=Korvan", 10) + "\x08model=K1" + "\x04" + "flag" + "\x06" + "empty=";
    p.pointer(instance).rr(dns::kTypeTxt, 0x8001, 4500, static_cast<uint16_t>(txt.size()));
    p.bytes(txt);
    p.labels("dev1").pointer(local).rr(dns::kTypeA, 0x8001, 120, 4).u32(0x7F000001);
    p.labels("dev1").pointer(local).rr(dns::kTypeAaaa, 0x8001, 120, 16);
    p.u32(0).u32(0).u32(0).u32(1);
    // For a type without a decoder the line shows class, ttl and length in place of the data, and
    // the class keeps its top bit.
    p.name("other.local").rr(99, 0x8001, 120, 2).u16(0xABCD);
    // A TXT record without data is accepted and gives no line, so the six additional records make
    // seven lines: one SRV, three TXT, one A, one AAAA and one of type 99.
    p.name("legacy.local").rr(dns::kTypeTxt, 1, 10, 0);

    const auto message = dns::parse_message(p.bytes());
    EXPECT_TRUE(message.is_response());
    const std::vector<std::string> expected = {
        "192.168.1.20:5353 : answer _netaudio-cmc._udp.local. PTR "
        "dev1._netaudio-cmc._udp.local. rclass 0x1 ttl 4500 length 7\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. SRV dev1.local. "
        "priority 0 weight 5 port 4440\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT mf = Korvan\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT model = K1\n",
        "192.168.1.20:5353 : additional dev1._netaudio-cmc._udp.local. TXT empty\n",
        "192.168.1.20:5353 : additional dev1.local. A 127.0.0.1\n",
        "192.168.1.20:5353 : additional dev1.local. AAAA ::1\n",
        "192.168.1.20:5353 : additional other.local. type 99 rclass 0x8001 ttl 120 length 2\n",
    };
    EXPECT_EQ(all_lines(message), expected);
}

TEST(DnsMessage, SourceAddressesAreNumericWithTheirPort) {
    sockaddr_in v4{};
    // Port and address are stored in network byte order; 0xC0A80114 is 192.168.1.20.
    v4.sin_family = AF_INET;
    v4.sin_port = htons(5353);
    v4.sin_addr.s_addr = htonl(0xC0A80114);
    EXPECT_EQ(format_source(reinterpret_cast<sockaddr*>(&v4)), "192.168.1.20:5353");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5353);
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(format_source(reinterpret_cast<sockaddr*>(&v6)), "[fe80::1]:5353");
}

// A name may hold any byte; its line must stay one line in the log, so that a
// reply cannot plant an answer line of its own.
TEST(DnsMessage, NamesAreEscapedSoThatTheyCannotSplitALogLine) {
    DnsPacketBuilder p;
    p.header(0x8400, 0, 1, 0, 0);
    const std::string evil = "x\n6.6.6.6:5353 : answer y PTR";
    // The label is written as a length byte and raw bytes, since name() would split it at its
    // dots.
    p.u8(static_cast<uint8_t>(evil.size())).bytes(evil).name("local");
    p.rr(dns::kTypeA, 1, 10, 4).u32(0x01020304);
    const auto lines = all_lines(dns::parse_message(p.bytes()));
    ASSERT_EQ(lines.size(), 1u);
    // Control characters and spaces become a backslash and three decimal digits, so the newline
    // before the first 6 reads \010 and then 6. Dots inside a label get a backslash, which tells
    // them from the dots between labels.
    EXPECT_EQ(lines[0],
              "192.168.1.20:5353 : answer x\\0106\\.6\\.6\\.6:5353\\032:\\032answer\\032y\\032PTR."
              "local. A 1.2.3.4\n");
}

TEST(DnsMessage, RefusesMalformedAndHostilePackets) {
    struct Case {
        const char* what;
        DnsPacketBuilder packet;
    };
    // Completes the record with valid A data, so that the name before it is the fault under test
    // and not a packet that ends early. It works on a copy.
    auto rr_after = [](DnsPacketBuilder p) {
        p.rr(dns::kTypeA, 1, 10, 4).u32(1);
        return p;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", DnsPacketBuilder()});
    // 4 + 4 + 2 + 1 = 11 bytes, one short of the 12-byte header.
    cases.push_back({"short header", DnsPacketBuilder().u32(0).u32(0).u16(0).u8(0)});
    cases.push_back({"counts beyond the packet", DnsPacketBuilder().header(0x8400, 0, 500, 0, 0)});
    // The one question present is complete; the second of the 65535 claimed runs off the end.
    cases.push_back({"question count beyond the packet",
                     DnsPacketBuilder().header(0x8400, 65535, 0, 0, 0).name("a").u32(1)});
    // The first name starts at offset 12, so this pointer leads back to its own first byte.
    cases.push_back(
        {"pointer to itself", rr_after(DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).pointer(12))});
    // The pointer fills offsets 12 and 13, and its target follows at 14. Read as record fields,
    // the bytes after the pointer give a data length of 0, so it is not an overrun that makes this
    // packet fail.
    cases.push_back(
        {"forward pointer",
         rr_after(DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).pointer(14).name("a"))});
    // The pointer at 14 leads back to the label at 12, which runs into the pointer again. It does
    // point backwards, so testing the direction of one jump would not end the loop.
    cases.push_back(
        {"pointer loop",
         rr_after(DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).labels("a").pointer(12))});
    // 0x3FFF is the largest offset the 14 bits of a pointer can hold.
    cases.push_back({"pointer out of range",
                     rr_after(DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).pointer(0x3FFF))});
    cases.push_back({"truncated pointer", DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).u8(0xC0)});
    // The top two bits of a length byte are 00 for a label and 11 for a pointer; 0x40 has 01.
    cases.push_back(
        {"reserved label type",
         rr_after(DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).u8(0x40).bytes("abc").u8(0))});
    {
        // Five labels of 63 bytes, the longest allowed, are legal one by one but make a name of 5
        // * 64 + 1 = 321 bytes.
        DnsPacketBuilder p;
        p.header(0x8400, 0, 1, 0, 0);
        for (int i = 0; i < 5; ++i)
            p.u8(63).bytes(std::string(63, 'a'));
        p.u8(0);
        cases.push_back({"name longer than 255 bytes", rr_after(p)});
    }
    cases.push_back(
        {"truncated label", DnsPacketBuilder().header(0x8400, 0, 1, 0, 0).u8(10).bytes("abc")});
    cases.push_back({"record data beyond the packet", DnsPacketBuilder()
                                                          .header(0x8400, 0, 1, 0, 0)
                                                          .name("a")
                                                          .rr(dns::kTypeTxt, 1, 10, 50)
                                                          .bytes("abc")});
    // The record fits the packet; it is the string's length of 10 that passes the 3 bytes of data.
    cases.push_back({"TXT string beyond its record", DnsPacketBuilder()
                                                         .header(0x8400, 0, 1, 0, 0)
                                                         .name("a")
                                                         .rr(dns::kTypeTxt, 1, 10, 3)
                                                         .u8(10)
                                                         .bytes("ab")});
    cases.push_back({"A of wrong length", DnsPacketBuilder()
                                              .header(0x8400, 0, 1, 0, 0)
                                              .name("a")
                                              .rr(dns::kTypeA, 1, 10, 3)
                                              .bytes("abc")});
    // Priority, weight and port alone take 6 bytes.
    cases.push_back({"SRV too short", DnsPacketBuilder()
                                          .header(0x8400, 0, 1, 0, 0)
                                          .name("a")
                                          .rr(dns::kTypeSrv, 1, 10, 5)
                                          .bytes("abcde")});
    // The target is whole within the packet but takes 14 bytes where the record grants 2, so a
    // check against the packet's end alone would miss it.
    cases.push_back({"PTR name beyond its record", DnsPacketBuilder()
                                                       .header(0x8400, 0, 1, 0, 0)
                                                       .name("a")
                                                       .rr(dns::kTypePtr, 1, 10, 2)
                                                       .name("target.local")});
    for (const auto& c : cases)
        EXPECT_THROW(dns::parse_message(c.packet.bytes()), dns::ParseError) << c.what;
}

// Salvaging keeps every record that decodes: one with malformed data is
// skipped, a break in the framing keeps what came before it.
TEST(DnsMessage, SalvagingKeepsTheGoodRecordsOfAMalformedReply) {
    auto a_record = [](DnsPacketBuilder& p, const std::string& name) {
        p.name(name).rr(dns::kTypeA, 1, 10, 4).u32(0x0A000001);
    };
    struct Case {
        const char* what;
        // Set apart from the records really written, so that a case can claim more than it sends.
        uint16_t answers;  // as the header claims
        std::function<void(DnsPacketBuilder&)> bad;
        std::vector<std::string> names;  // of the records kept
    };
    // In the first three cases the data is bad but its length is right, so the decoder can step to
    // the next record. A length of 500 leaves no place to resume, and only the record before it is
    // kept.
    const Case cases[] = {
        {"TXT string beyond its record",
         3,
         [](DnsPacketBuilder& p) { p.name("bad").rr(dns::kTypeTxt, 1, 10, 3).u8(10).bytes("ab"); },
         {"first.", "last."}},
        {"SRV too short",
         3,
         [](DnsPacketBuilder& p) { p.name("bad").rr(dns::kTypeSrv, 1, 10, 5).bytes("abcde"); },
         {"first.", "last."}},
        {"PTR name beyond its record",
         3,
         [](DnsPacketBuilder& p) { p.name("bad").rr(dns::kTypePtr, 1, 10, 2).u8(5).bytes("a"); },
         {"first.", "last."}},
        {"record data beyond the packet",
         3,
         [](DnsPacketBuilder& p) { p.name("bad").rr(dns::kTypeTxt, 1, 10, 500).bytes("abc"); },
         {"first."}},
        {"more records claimed than sent", 5, [](DnsPacketBuilder&) {}, {"first.", "last."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DnsPacketBuilder p;
        p.header(0x8400, 0, c.answers, 0, 0);
        a_record(p, "first");
        c.bad(p);
        // Where one name is expected the framing is already broken, so no record is added after
        // the bad one.
        if (c.names.size() > 1)
            a_record(p, "last");
        const auto salvaged = dns::salvage_message(p.bytes());
        std::vector<std::string> names;
        for (const auto& rr : salvaged.message.records)
            names.push_back(rr.name);
        EXPECT_EQ(names, c.names);
        // A break in the framing counts once: with 5 records claimed and 2 sent, the three that
        // lack make one problem. The strict parser must refuse the same bytes.
        EXPECT_EQ(salvaged.problems.size(), 1u);
        EXPECT_THROW(dns::parse_message(p.bytes()), dns::ParseError);
    }
    // Without readable questions nothing can be found.
    EXPECT_THROW(dns::salvage_message(
                     DnsPacketBuilder().header(0x8400, 1, 0, 0, 0).u8(5).bytes("ab").bytes()),
                 dns::ParseError);
}

TEST(DnsMessage, BuildsAPtrQuestionAndRefusesBadServiceNames) {
    const auto q = dns::build_query("_netaudio-cmc._udp.local.", dns::kTypePtr, 7);
    const auto parsed = dns::parse_message(q);
    ASSERT_EQ(parsed.questions.size(), 1u);
    EXPECT_EQ(parsed.questions[0].name, "_netaudio-cmc._udp.local.");
    EXPECT_EQ(parsed.questions[0].type, dns::kTypePtr);
    EXPECT_FALSE(parsed.is_response());
    // No labels at all, an empty label in the middle, and a label of 64 bytes, one over the limit.
    // The final dot of the good name above is accepted.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "a..local", std::string(64, 'a') + ".local"})
        EXPECT_THROW(dns::build_query(bad, dns::kTypePtr), std::invalid_argument) << bad;
}

}  // namespace
