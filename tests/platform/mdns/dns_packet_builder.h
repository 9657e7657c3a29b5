#pragma once
// Builds DNS messages byte by byte for parser tests, including broken ones.
#include <cstdint>
#include <string>
#include <vector>

namespace korvan::test {

class DnsPacketBuilder {
public:
    DnsPacketBuilder& header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
        u16(0x1234).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
        return *this;
    }
    DnsPacketBuilder& u8(uint8_t v) {
        m_bytes.push_back(v);
        return *this;
    }
    DnsPacketBuilder& u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(v & 0xFF); }
    DnsPacketBuilder& u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v >> 16)).u16(v & 0xFFFF);
    }
    DnsPacketBuilder& bytes(const std::string& s) {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Labels of a dotted name, ending with the root label.
    DnsPacketBuilder& name(const std::string& dotted) {
        labels(dotted);
        return u8(0);
    }
    // Labels without the root label (to be followed by a pointer).
    DnsPacketBuilder& labels(const std::string& dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            u8(static_cast<uint8_t>(dot - start)).bytes(dotted.substr(start, dot - start));
            start = dot + 1;
        }
        return *this;
    }
    DnsPacketBuilder& pointer(uint16_t offset) {
        return u16(static_cast<uint16_t>(0xC000 | offset));
    }
    // Record header: type, class, ttl, rdlength (the caller appends the data).
    DnsPacketBuilder& rr(uint16_t type, uint16_t rclass, uint32_t ttl, uint16_t rdlength) {
        return u16(type).u16(rclass).u32(ttl).u16(rdlength);
    }
    size_t size() const { return m_bytes.size(); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace korvan::test
