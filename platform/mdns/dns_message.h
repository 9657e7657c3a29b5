#pragma once
// DNS message decoding (RFC 1035) for the mDNS querier. Every packet comes
// from the network, so the decoder trusts nothing in it: lengths, counts and
// compression pointers are all checked against the buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mdns_cpp::dns {

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypePtr = 12,
    kTypeTxt = 16,
    kTypeAaaa = 28,
    kTypeSrv = 33,
};

enum class Section { Answer, Authority, Additional };
const char* section_name(Section section);

struct Question {
    std::string name;
    uint16_t type = 0;
    uint16_t qclass = 0;
};

struct SrvData {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    std::string target;
};

// One TXT string split at its first "="; no value when there was no "=".
struct TxtEntry {
    std::string key;
    std::optional<std::string> value;
};

struct ResourceRecord {
    Section section = Section::Answer;
    std::string name;  // presentation form, ending with "."
    uint16_t type = 0;
    uint16_t rclass = 0;  // with the cache-flush bit, as received
    uint32_t ttl = 0;
    uint16_t rdlength = 0;
    // Decoded data of the types the querier reports in detail.
    std::string ptr_target;
    SrvData srv;
    std::vector<TxtEntry> txt;
    std::string address;  // A and AAAA, numeric text
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<ResourceRecord> records;  // answer, authority, additional, in order

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Decodes a whole message; throws ParseError on anything malformed.
Message parse_message(std::span<const uint8_t> packet);

// What a reply still gives when part of it is malformed: every record that
// decodes. A record with malformed data is skipped; a break in the framing
// ends the records there. `problems` holds one reason per record skipped or
// break. Throws ParseError only when the header or a question is unreadable.
struct SalvagedMessage {
    Message message;
    std::vector<std::string> problems;
};
SalvagedMessage salvage_message(std::span<const uint8_t> packet);

// Decodes the name at `offset`, following compression pointers. Returns the
// name in presentation form and the offset just after the name in place.
std::pair<std::string, size_t> read_name(std::span<const uint8_t> packet, size_t offset);

// Builds a query with one question (class IN) for `name` ("a.b.local" or "a.b.local.").
std::vector<uint8_t> build_query(const std::string& name, uint16_t type, uint16_t id = 0);

}  // namespace mdns_cpp::dns
