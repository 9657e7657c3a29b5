/*
 * Decodes DNS messages from raw packet bytes into questions and resource records, and encodes
 * queries with a single question. Strict parsing and salvaging share one walk, which moves a
 * Reader through the header, the questions and the three record sections in wire order. Names are
 * read from the packet itself, since they may point back to earlier bytes, and the walk then seeks
 * the Reader past them. Record data is decoded last, from an offset and length already checked
 * against the packet. Malformed input surfaces as ParseError, which the walk passes on or, when
 * salvaging records, turns into a line of text.
 */
#include "mdns/dns_message.h"

#include <arpa/inet.h>

#include <cstdio>

namespace mdns_cpp::dns {

namespace {

// Six 16-bit fields: id, flags and the four section counts.
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxNameWire = 255;  // RFC 1035 2.3.4
constexpr size_t kMaxLabel = 63;

// Big-endian cursor over a packet it does not own. Reads check the remaining length first and
// throw ParseError, with `what` naming the piece that was cut short.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : m_data(data) {}

    size_t offset() const { return m_offset; }
    // Does no check of its own: an offset past the end is caught by the next need().
    void seek(size_t offset) { m_offset = offset; }

    // The offset is compared first because seek() may have put it past the end, where the unsigned
    // subtraction would wrap. Subtracting rather than adding `n` to the offset keeps a large `n`
    // from overflowing.
    void need(size_t n, const char* what) const {
        if (m_offset > m_data.size() || m_data.size() - m_offset < n)
            throw ParseError(std::string("truncated ") + what);
    }
    uint8_t u8(const char* what) {
        need(1, what);
        return m_data[m_offset++];
    }
    uint16_t u16(const char* what) {
        need(2, what);
        uint16_t v = static_cast<uint16_t>(m_data[m_offset] << 8 | m_data[m_offset + 1]);
        m_offset += 2;
        return v;
    }
    // The high half is read in its own statement, because the operands of | have no fixed
    // evaluation order and both reads move the offset.
    uint32_t u32(const char* what) {
        uint32_t hi = u16(what);
        return hi << 16 | u16(what);
    }

private:
    std::span<const uint8_t> m_data;
    size_t m_offset = 0;
};

// Writes a backslash and three decimal digits, so a blank (0x20) becomes \032 and a line feed
// \010.
void append_escaped(std::string& out, uint8_t c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
    out += buf;
}

// Label bytes in presentation form: separators, escapes, blanks and control
// bytes are escaped so that a name can never split or fake a log line.
void append_label(std::string& out, const uint8_t* p, size_t n) {
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. The label "My Host"
    // comes out as My\032Host, and a dot inside a label as \. so that it differs from a separator.
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        if (c == '.' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c <= 0x20 || c == 0x7f)
            append_escaped(out, c);
        else
            out += static_cast<char>(c);
    }
}

// TXT text keeps blanks (keys and values are words to the readers of the
// log), but control bytes are escaped for the same reason as in names.
std::string txt_text(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        // A backslash is written as \092 here, unlike in labels, where it is doubled.
        if (c < 0x20 || c == 0x7f || c == '\\')
            append_escaped(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// inet_ntop reads 4 bytes for AF_INET and 16 for AF_INET6 without knowing the record's length, so
// callers must check that length first.
std::string format_address(int family, const uint8_t* p) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, p, buf, sizeof buf))
        throw ParseError("bad address");
    return buf;
}

// Needs the caller to have checked that rdlength bytes from `start` lie inside the packet. It gets
// the whole packet because a name in the data may point back before the record. Types without a
// case leave only the record's common fields filled.
void decode_rdata(std::span<const uint8_t> packet, size_t start, ResourceRecord& rr) {
    const size_t end = start + rr.rdlength;
    const uint8_t* p = packet.data() + start;
    switch (rr.type) {
        case kTypePtr: {
            // `next` is the end of the name in place, so a compressed name counts only up to its
            // pointer, not the bytes it points to.
            auto [target, next] = read_name(packet, start);
            if (next > end)
                throw ParseError("PTR name overruns its record");
            rr.ptr_target = std::move(target);
            break;
        }
        case kTypeSrv: {
            // Six bytes of fixed fields plus at least one byte of name, as the root name is a
            // single zero.
            if (rr.rdlength < 7)
                throw ParseError("truncated SRV record");
            rr.srv.priority = static_cast<uint16_t>(p[0] << 8 | p[1]);
            rr.srv.weight = static_cast<uint16_t>(p[2] << 8 | p[3]);
            rr.srv.port = static_cast<uint16_t>(p[4] << 8 | p[5]);
            auto [target, next] = read_name(packet, start + 6);
            if (next > end)
                throw ParseError("SRV name overruns its record");
            rr.srv.target = std::move(target);
            break;
        }
        case kTypeTxt: {
            size_t i = 0;
            while (i < rr.rdlength) {
                size_t len = p[i++];
                // `i` is already past the length byte and never exceeds rdlength, so the
                // subtraction cannot wrap. With rdlength 5, a first length of 4 just fits and 5 is
                // refused.
                if (len > rr.rdlength - i)
                    throw ParseError("TXT string overruns its record");
                const uint8_t* s = p + i;
                i += len;
                // An empty string carries no key; a TXT record with nothing to say consists of one
                // such zero byte.
                if (len == 0)
                    continue;
                TxtEntry entry;
                size_t eq = 0;
                // Stops at the first "=", or at `len` when there is none. "a=b=c" gives key "a"
                // and value "b=c", "a=" gives an empty value, and "a" gives no value at all.
                while (eq < len && s[eq] != '=')
                    ++eq;
                entry.key = txt_text(s, eq);
                if (eq < len)
                    entry.value = txt_text(s + eq + 1, len - eq - 1);
                rr.txt.push_back(std::move(entry));
            }
            break;
        }
        case kTypeA:
            if (rr.rdlength != 4)
                throw ParseError("A record of wrong length");
            rr.address = format_address(AF_INET, p);
            break;
        case kTypeAaaa:
            if (rr.rdlength != 16)
                throw ParseError("AAAA record of wrong length");
            rr.address = format_address(AF_INET6, p);
            break;
        default:
            break;
    }
}

}  // namespace

const char* section_name(Section section) {
    switch (section) {
        case Section::Answer:
            return "answer";
        case Section::Authority:
            return "authority";
        case Section::Additional:
            return "additional";
    }
    return "answer";
}

// `pos` follows the pointers while `after` keeps the place where the caller goes on reading. The
// bytes C0 0C at offset 40 give target 12 and `after` 42; the labels are then read from 12 until a
// zero byte.
std::pair<std::string, size_t> read_name(std::span<const uint8_t> packet, size_t offset) {
    std::string name;
    size_t wire_length = 0;
    size_t pos = offset;
    size_t after = 0;  // offset after the name in place, once a pointer is taken
    bool jumped = false;
    // Each pointer must go strictly backwards, so a chain ends within the
    // packet's length; a loop is impossible.
    size_t lowest = offset;
    for (;;) {
        if (pos >= packet.size())
            throw ParseError("truncated name");
        uint8_t len = packet[pos];
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= packet.size())
                throw ParseError("truncated compression pointer");
            size_t target = static_cast<size_t>(len & 0x3F) << 8 | packet[pos + 1];
            // `lowest` starts at the name's own offset and drops to each target taken, so a
            // pointer to itself is refused as well.
            if (target >= lowest)
                throw ParseError("compression pointer does not point backwards");
            if (!jumped)
                after = pos + 2;
            jumped = true;
            lowest = target;
            pos = target;
            continue;
        }
        // The top bits 01 and 10 mark neither a plain length nor a pointer, so the size of what
        // follows is unknown.
        if ((len & 0xC0) != 0)
            throw ParseError("unknown label type");
        ++wire_length;
        if (len == 0) {
            if (!jumped)
                after = pos + 1;
            break;
        }
        if (len > kMaxLabel)
            throw ParseError("label too long");
        // `pos` is known to be below the packet size here, so the subtraction cannot wrap.
        if (packet.size() - pos - 1 < len)
            throw ParseError("truncated label");
        wire_length += len;
        if (wire_length > kMaxNameWire)
            throw ParseError("name too long");
        append_label(name, packet.data() + pos + 1, len);
        name += '.';
        pos += 1 + len;
    }
    // The root name has no labels and would otherwise come out as an empty string.
    if (name.empty())
        name.push_back('.');
    return {std::move(name), after};
}

namespace {

// Walks a whole message. Without `problems` the first fault throws. With it,
// a record whose data is malformed is left out (its length still says where
// the next one begins) and a break in the framing ends the walk with the
// records read before it; each adds its reason to `problems`.
Message walk_message(std::span<const uint8_t> packet, std::vector<std::string>* problems) {
    Reader r(packet);
    Message msg;
    // These reads throw in both modes. Once they succeed the packet holds at least 12 bytes, so
    // the header size can be subtracted from its length without wrapping.
    msg.id = r.u16("header");
    msg.flags = r.u16("header");
    const uint16_t qd = r.u16("header");
    const uint16_t an = r.u16("header");
    const uint16_t ns = r.u16("header");
    const uint16_t ar = r.u16("header");

    // A question takes at least 5 bytes and a record at least 11, so counts
    // that cannot fit are rejected before anything is reserved or decoded.
    // Salvaging reserves nothing and stops at the first record that is not
    // there, so only the questions must fit.
    const size_t body = packet.size() - kHeaderSize;
    // Added as size_t, since three 16-bit counts can exceed 65535 together. One question and two
    // records need 5 + 22 = 27 bytes after the header, so strict parsing refuses such a packet
    // below 39 bytes.
    const size_t records = static_cast<size_t>(an) + ns + ar;
    if (static_cast<size_t>(qd) * 5 + (problems ? 0 : records * 11) > body)
        throw ParseError("section counts exceed the packet");

    // Outside any try block: if a question cannot be read, the start of the first record is
    // unknown, so salvaging gives up too.
    for (uint16_t i = 0; i < qd; ++i) {
        Question q;
        auto [name, next] = read_name(packet, r.offset());
        r.seek(next);
        q.name = std::move(name);
        q.type = r.u16("question");
        q.qclass = r.u16("question");
        msg.questions.push_back(std::move(q));
    }
    if (!problems)
        msg.records.reserve(records);
    const std::pair<Section, uint16_t> sections[] = {
        {Section::Answer, an}, {Section::Authority, ns}, {Section::Additional, ar}};
    for (const auto& [section, count] : sections) {
        for (uint16_t i = 0; i < count; ++i) {
            ResourceRecord rr;
            rr.section = section;
            // Covers everything that determines where the next record starts. A fault here leaves
            // no place to resume, so salvaging returns what it has.
            try {
                auto [name, next] = read_name(packet, r.offset());
                r.seek(next);
                rr.name = std::move(name);
                rr.type = r.u16("record");
                rr.rclass = r.u16("record");
                rr.ttl = r.u32("record");
                rr.rdlength = r.u16("record");
                r.need(rr.rdlength, "record data");
            } catch (const ParseError& e) {
                if (!problems)
                    throw;
                problems->push_back(e.what());
                return msg;
            }
            const size_t data = r.offset();
            // The reader moves to the next record before this one's data is decoded, so skipping a
            // bad record leaves it in the right place. need() has already shown that the data
            // fits.
            r.seek(data + rr.rdlength);
            try {
                decode_rdata(packet, data, rr);
            } catch (const ParseError& e) {
                if (!problems)
                    throw;
                problems->push_back(std::string(e.what()) + " (" + rr.name + ")");
                continue;
            }
            // Reached only after the data decoded, so a half-filled record is never handed out.
            msg.records.push_back(std::move(rr));
        }
    }
    return msg;
}

}  // namespace

Message parse_message(std::span<const uint8_t> packet) {
    return walk_message(packet, nullptr);
}

SalvagedMessage salvage_message(std::span<const uint8_t> packet) {
    SalvagedMessage out;
    out.message = walk_message(packet, &out.problems);
    return out;
}

// Splits `name` at every dot and knows no escapes, so text in the presentation form of read_name
// works only if nothing in it was escaped. "_http._tcp.local" becomes 5 _http 4 _tcp 5 local 0, 18
// bytes, and the whole query takes 12 + 18 + 4 = 34.
std::vector<uint8_t> build_query(const std::string& name, uint16_t type, uint16_t id) {
    std::vector<uint8_t> out = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Starts at 1 for the zero byte that ends the name.
    size_t wire = 1;
    std::string trimmed = name;
    // Only one trailing dot is dropped. "." is left empty and refused below, and "a.." still ends
    // in an empty label, which the loop refuses.
    if (!trimmed.empty() && trimmed.back() == '.')
        trimmed.pop_back();
    if (trimmed.empty())
        throw std::invalid_argument("empty service name");
    // The bound is inclusive so that a dot at the very end yields an empty label and an error. For
    // "a.b", `start` runs 0, 2, 4 and the loop ends as 4 exceeds the size 3.
    while (start <= trimmed.size()) {
        size_t dot = trimmed.find('.', start);
        if (dot == std::string::npos)
            dot = trimmed.size();
        size_t len = dot - start;
        if (len == 0 || len > kMaxLabel)
            throw std::invalid_argument("invalid service name: " + name);
        wire += len + 1;
        if (wire > kMaxNameWire)
            throw std::invalid_argument("service name too long: " + name);
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), trimmed.begin() + static_cast<long>(start),
                   trimmed.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(type >> 8));
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(0);
    out.push_back(1);  // class IN, multicast response wanted
    return out;
}

}  // namespace mdns_cpp::dns
