#pragma once
// The text lines the querier logs for the records of a reply.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "mdns/dns_message.h"

namespace mdns_cpp {

// "192.168.1.20:5353" or "[fe80::1]:5353" for a socket address.
std::string format_source(const sockaddr* addr);

// The lines for one record (none for a TXT record without key=value strings),
// each ending with "\n". `source` is the reply's source as format_source gives it.
std::vector<std::string> record_lines(const std::string& source, const dns::ResourceRecord& rr);

}  // namespace mdns_cpp
