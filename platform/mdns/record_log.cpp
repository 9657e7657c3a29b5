/*
 * Turns decoded resource records and socket addresses into the text of the query log.
 * format_source writes the sender, and record_lines puts it in front of each line, choosing the
 * layout by record type. A TXT record gives one line per reported entry, possibly none, while
 * other types give exactly one. Each line ends with a newline, as Logger::log expects.
 */
#include "mdns/record_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>

namespace mdns_cpp {

namespace {

// The attribute makes the compiler check the arguments against the format string; it stands on a
// separate declaration because GCC does not accept it on a definition.
std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats twice: a first pass without a buffer measures the text, the second writes it. The first
// pass uses up its argument list, hence the copy. A formatting error or an empty result gives an
// empty string.
std::string printf_string(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // vsnprintf also writes a terminating zero, so the buffer gets one byte more and is then
        // cut back. A text of 10 characters needs 11.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// The precision of %.*s is read as an int, so passing a size_t through the variable arguments
// would be wrong.
int len(const std::string& s) {
    return static_cast<int>(s.size());
}

}  // namespace

// `addr` must point to storage large enough for the family it states. Ports are converted from
// network byte order.
std::string format_source(const sockaddr* addr) {
    char host[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        // The brackets keep the colons of the IPv6 address apart from the one before the port.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "unknown:0";
}

// Names and TXT text arrive with control bytes already escaped by the decoder, so they hold no
// zero byte that would stop %.*s early and no newline that would split a line. The class is
// printed as received: IN with the cache-flush bit reads 0x8001.
std::vector<std::string> record_lines(const std::string& source, const dns::ResourceRecord& rr) {
    const char* section = dns::section_name(rr.section);
    const char* src = source.c_str();
    const std::string& name = rr.name;
    switch (rr.type) {
        case dns::kTypePtr:
            return {printf_string("%s : %s %.*s PTR %.*s rclass 0x%x ttl %u length %d\n", src,
                                  section, len(name), name.data(), len(rr.ptr_target),
                                  rr.ptr_target.data(), static_cast<unsigned>(rr.rclass),
                                  static_cast<unsigned>(rr.ttl), static_cast<int>(rr.rdlength))};
        case dns::kTypeSrv:
            return {printf_string("%s : %s %.*s SRV %.*s priority %d weight %d port %d\n", src,
                                  section, len(name), name.data(), len(rr.srv.target),
                                  rr.srv.target.data(), static_cast<int>(rr.srv.priority),
                                  static_cast<int>(rr.srv.weight), static_cast<int>(rr.srv.port))};
        case dns::kTypeTxt: {
            std::vector<std::string> lines;
            for (const auto& entry : rr.txt) {
                if (!entry.value)
                    continue;  // a string without "=" is not reported
                // "path=" is logged as "TXT path" and "path=/x" as "TXT path = /x".
                if (entry.value->empty())
                    lines.push_back(printf_string("%s : %s %.*s TXT %.*s\n", src, section,
                                                  len(name), name.data(), len(entry.key),
                                                  entry.key.data()));
                else
                    lines.push_back(printf_string(
                        "%s : %s %.*s TXT %.*s = %.*s\n", src, section, len(name), name.data(),
                        len(entry.key), entry.key.data(), len(*entry.value), entry.value->data()));
            }
            return lines;
        }
        case dns::kTypeA:
            return {printf_string("%s : %s %.*s A %s\n", src, section, len(name), name.data(),
                                  rr.address.c_str())};
        case dns::kTypeAaaa:
            return {printf_string("%s : %s %.*s AAAA %s\n", src, section, len(name), name.data(),
                                  rr.address.c_str())};
        // The data of other types is not decoded, so the line gives the type number and the data
        // length instead.
        default:
            return {printf_string("%s : %s %.*s type %u rclass 0x%x ttl %u length %d\n", src,
                                  section, len(name), name.data(), static_cast<unsigned>(rr.type),
                                  static_cast<unsigned>(rr.rclass), static_cast<unsigned>(rr.ttl),
                                  static_cast<int>(rr.rdlength))};
    }
}

}  // namespace mdns_cpp
