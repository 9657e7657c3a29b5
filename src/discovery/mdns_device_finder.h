#pragma once
// Finds network devices by a DNS-SD query over mDNS. The querier reports each
// record of a reply as a log line; the finder reads those lines into entries
// and keeps the entries whose TXT pairs pass a filter.
#include <map>
#include <set>
#include <string>
#include <utility>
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

    // Reads the querier's log lines of one query into entries: one per PTR
    // answer (a service instance), which the SRV and TXT records of that
    // instance from the same source then fill, wherever they stand in the reply.
    class ReplyReader {
    public:
        void read(const std::string& line);
        const std::vector<MdnsEntry>& entries() const { return m_entries; }
        // The entries, leaving the reader empty.
        std::vector<MdnsEntry> take() {
            m_instances.clear();
            m_addresses.clear();
            return std::exchange(m_entries, {});
        }
        // The entries whose answer can be believed, leaving the reader empty:
        // the SRV target is a ".local" name, and the address the reply came
        // from is one that the same reply announces (A or AAAA) for that name.
        // A device answers for itself; whoever answers for another address,
        // or names a host elsewhere, is refused. `refused` receives one text
        // per entry left out.
        std::vector<MdnsEntry> take_checked(std::vector<std::string>& refused);

    private:
        MdnsEntry* entry_of(const std::string& source, const std::string& instance);

        std::vector<MdnsEntry> m_entries;
        // Source and instance name of each entry, in the same order.
        std::vector<std::pair<std::string, std::string>> m_instances;
        // Addresses announced per source and host name (lower case).
        std::map<std::pair<std::string, std::string>, std::set<std::string>> m_addresses;
    };

    // Runs query_once until it finds something, for as long as the spent time
    // (timeout per query) stays below the larger of the two timeouts.
    static std::vector<MdnsEntry> query(const std::string& service, const TxtFilter& filter,
                                        int timeout_ms, int max_timeout_ms);

    // One query; the checked entries (ReplyReader::take_checked) that pass the
    // filter, in the order of their answer lines. Refused ones are logged.
    static std::vector<MdnsEntry> query_once(const std::string& service, const TxtFilter& filter,
                                             int timeout_ms);

    // Whether an entry passes the filter (throws std::regex_error for a bad expression).
    static bool passes(const MdnsEntry& entry, const TxtFilter& filter);
};

// Whether `name` lies in the ".local" domain (with or without the final dot,
// in any case).
bool is_local_name(const std::string& name);

// The text before the first ":"; the whole text when there is none.
std::string remove_port(const std::string& text);

// The address of a reply's source as the querier writes it: "192.168.1.20"
// for "192.168.1.20:5353", "fe80::1" for "[fe80::1]:5353".
std::string source_address(const std::string& source);
