#pragma once
// Finds network devices by a DNS-SD query over mDNS. The querier reports each
// record of a reply as a log line; the finder reads those lines into entries
// and keeps the entries whose TXT pairs pass a filter.
#include <map>
#include <string>
#include <vector>

class MdnsDeviceFinder {
public:
    struct MdnsEntry {
        std::string ip;
        std::string hostname;
        std::map<std::string, std::string> txt;
    };

    // TXT key -> ECMAScript expression the whole value must match.
    using TxtFilter = std::map<std::string, std::string>;

    // Runs query_once until it finds something, for as long as the spent time
    // (timeout per query) stays below the larger of the two timeouts.
    static std::vector<MdnsEntry> query(const std::string& service, const TxtFilter& filter,
                                        int timeout_ms, int max_timeout_ms);

    // One query; the entries that pass the filter, in the order of their answer lines.
    static std::vector<MdnsEntry> query_once(const std::string& service, const TxtFilter& filter,
                                             int timeout_ms);

    // Reads one querier log line into `entries` (a new entry per answer line,
    // SRV and TXT lines of the additional section fill the last one).
    static void parse_log_line(const std::string& line, std::vector<MdnsEntry>& entries);

    // Whether an entry passes the filter (throws std::regex_error for a bad expression).
    static bool passes(const MdnsEntry& entry, const TxtFilter& filter);
};

// The text before the first ":"; the whole text when there is none.
std::string remove_port(const std::string& text);
