#pragma once
// The reply a host on the link sends for one Dante device of model A16: PTR,
// an SRV that names `host`, the TXT with the model, and an A record that
// gives `address` for `host`. The discovery and command-line tests send it
// from hostile addresses.
#include <cstdint>
#include <string>
#include <vector>

#include "mdns/dns_message.h"
#include "platform/mdns/dns_packet_builder.h"

namespace korvan::test {

inline std::vector<uint8_t> a16_reply(const std::string& host,
                                      const std::vector<uint8_t>& address) {
    namespace dns = mdns_cpp::dns;
    const std::string service = "_netaudio-cmc._udp.local";
    const std::string instance = "evil." + service;
    auto wire = [](const std::string& name) { return static_cast<uint16_t>(name.size() + 2); };
    DnsPacketBuilder p;
    p.header(0x8400, 0, 1, 0, 3);
    p.name(service).rr(dns::kTypePtr, 1, 4500, wire(instance)).name(instance);
    p.name(instance).rr(dns::kTypeSrv, 0x8001, 120, static_cast<uint16_t>(6 + wire(host)));
    p.u16(0).u16(0).u16(4440).name(host);
    std::string txt;
    for (const std::string text : {"mf=Korvan", "model=A16"})
        txt += static_cast<char>(text.size()) + text;
    p.name(instance).rr(dns::kTypeTxt, 0x8001, 4500, static_cast<uint16_t>(txt.size())).bytes(txt);
    p.name(host).rr(dns::kTypeA, 0x8001, 120, 4);
    for (uint8_t byte : address)
        p.u8(byte);
    return p.bytes();
}

}  // namespace korvan::test
