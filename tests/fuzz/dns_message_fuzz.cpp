// Any packet: the decoder either refuses it or salvages records whose log
// lines are single lines, which the finder reads without overrunning anything
// and checks without believing an answer for another host.
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "discovery/mdns_device_finder.h"
#include "fuzz/fuzz_targets.h"
#include "mdns/dns_message.h"
#include "mdns/record_log.h"

int fuzz_dns_message(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    mdns_cpp::dns::Message message;
    try {
        message = mdns_cpp::dns::salvage_message(packet).message;
    } catch (const mdns_cpp::dns::ParseError&) {
        return 0;
    }
    // What the strict decoder accepts, salvaging gives whole.
    try {
        if (mdns_cpp::dns::parse_message(packet).records.size() != message.records.size())
            std::abort();
    } catch (const mdns_cpp::dns::ParseError&) {
    }
    MdnsDeviceFinder::ReplyReader reader;
    for (const auto& rr : message.records) {
        if (rr.name.empty() || rr.name.back() != '.')
            std::abort();
        for (const auto& line : mdns_cpp::record_lines("10.0.0.1:5353", rr)) {
            // One record, one line: a name or a TXT string must not start another.
            if (line.empty() || line.find('\n') != line.size() - 1)
                std::abort();
            reader.read(line);
        }
    }
    for (const auto& entry : reader.entries())
        if (entry.ip != "10.0.0.1" || entry.hostname.size() > 255)
            std::abort();
    // What the finder believes answers for itself under a ".local" name, and
    // every other entry is refused with a reason.
    const size_t read = reader.entries().size();
    std::vector<std::string> refused;
    const auto kept = reader.take_checked(refused);
    if (kept.size() + refused.size() != read || !reader.entries().empty())
        std::abort();
    for (const auto& entry : kept)
        if (entry.ip != "10.0.0.1" || !is_local_name(entry.hostname))
            std::abort();
    return 0;
}

#ifdef KORVAN_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_dns_message(data, size);
}
#endif
