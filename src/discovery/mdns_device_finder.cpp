/*
 * Turns the log text of an mDNS query into a list of devices. query() repeats query_once() until
 * one returns something; each run hooks a sink into the querier's logger, and ReplyReader::read()
 * sorts the lines into entries and announced addresses as they arrive. Once the query is over,
 * take_checked() drops answers whose host name and source address do not agree, and passes()
 * applies the TXT filter. The reader's m_entries and m_instances run in parallel: an index means
 * the same answer in both.
 */
#include "discovery/mdns_device_finder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <regex>

#include "mdns/mdns.h"

std::string remove_port(const std::string& text) {
    return text.substr(0, text.find(':'));
}

// "[fe80::1]:5353" has its closing bracket at index 8, so the seven characters from index 1 are
// taken. Without a closing bracket the text is cut at its first colon.
std::string source_address(const std::string& source) {
    if (source.starts_with('[')) {
        const auto close = source.find(']');
        if (close != std::string::npos)
            return source.substr(1, close - 1);
    }
    return remove_port(source);
}

// "Cam.LOCAL." becomes "cam.local" and passes; "notlocal" fails, as the suffix has to start with a
// dot.
bool is_local_name(const std::string& name) {
    std::string text = name;
    if (text.ends_with('.'))
        text.pop_back();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "local" || text.ends_with(".local");
}

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A name as DNS compares it: any case, with or without the final dot.
std::string name_key(const std::string& name) {
    std::string key = lower(name);
    if (!key.ends_with('.'))
        key += '.';
    return key;
}

// The fields of a record line: "<source> : <section> <owner> <type> <rest>".
// Names come escaped, without blanks; only the rest (TXT text) may hold some.
struct RecordLine {
    std::string source, section, owner, type, rest;
};

bool split_record_line(const std::string& line, RecordLine& out) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // The null slot stands for the lone ":" after the source, which is compared but not stored.
    // Each word must be followed by a blank, so a line that ends right after its type is refused;
    // out may then be half filled.
    std::string* fields[] = {&out.source, nullptr, &out.section, &out.owner, &out.type};
    size_t pos = 0;
    for (std::string* field : fields) {
        const size_t space = text.find(' ', pos);
        if (space == std::string::npos)
            return false;
        const std::string word = text.substr(pos, space - pos);
        if (field)
            *field = word;
        else if (word != ":")
            return false;
        pos = space + 1;
    }
    out.rest = text.substr(pos);
    return !out.source.empty() && !out.owner.empty();
}

// DNS names compare without regard to ASCII case.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Compares the source with its port, as read() stored it. The pointer is into m_entries and holds
// only until the next entry is added.
MdnsDeviceFinder::MdnsEntry* MdnsDeviceFinder::ReplyReader::entry_of(const std::string& source,
                                                                     const std::string& instance) {
    // The latest one: a device that answers twice has the records of its
    // second reply follow the second answer.
    for (size_t i = m_instances.size(); i-- > 0;)
        if (m_instances[i].first == source && same_name(m_instances[i].second, instance))
            return &m_entries[i];
    return nullptr;
}

void MdnsDeviceFinder::ReplyReader::read(const std::string& line) {
    RecordLine record;
    if (!split_record_line(line, record))
        return;  // the querier's own lines
    if (record.section != "answer" && record.section != "additional")
        return;
    if (record.type == "PTR") {
        if (record.section != "answer")
            return;
        // Both vectors must grow together. The entry gets the bare address, m_instances the source
        // with its port, by which the other records are matched.
        m_entries.push_back(MdnsEntry{source_address(record.source), {}, {}});
        m_instances.emplace_back(record.source, record.rest.substr(0, record.rest.find(' ')));
        return;
    }
    // Keys, values and host names are single words of at most 255 characters.
    if (record.type == "SRV") {
        char host[256] = {};
        MdnsEntry* entry = entry_of(record.source, record.owner);
        if (entry && std::sscanf(record.rest.c_str(), "%255s", host) == 1)
            entry->hostname = host;
        return;
    }
    if (record.type == "A" || record.type == "AAAA") {
        char address[256] = {};
        // Kept apart from the entries, since an address record names a host and not an instance;
        // take_checked() joins the two through the SRV host name.
        if (std::sscanf(record.rest.c_str(), "%255s", address) == 1)
            m_addresses[{record.source, name_key(record.owner)}].insert(address);
        return;
    }
    if (record.type == "TXT") {
        char key[256] = {};
        char value[256] = {};
        MdnsEntry* entry = entry_of(record.source, record.owner);
        const int n = std::sscanf(record.rest.c_str(), "%255s = %255s", key, value);
        // "model = X1" gives n 2 and stores X1; "model" alone gives 1 and stores an empty value,
        // so a filter can still find the key.
        if (entry && n >= 1)
            entry->txt[key] = n == 2 ? value : "";
    }
}

std::vector<MdnsDeviceFinder::MdnsEntry> MdnsDeviceFinder::ReplyReader::take_checked(
    std::vector<std::string>& refused) {
    std::vector<MdnsEntry> kept;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        MdnsEntry& entry = m_entries[i];
        const std::string& source = m_instances[i].first;
        const std::string& instance = m_instances[i].second;
        if (entry.hostname.empty()) {
            refused.push_back(instance + " from " + entry.ip + " names no host (no SRV record)");
            continue;
        }
        if (!is_local_name(entry.hostname)) {
            refused.push_back(instance + " from " + entry.ip + " names the host " + entry.hostname +
                              ", which is not a \".local\" name");
            continue;
        }
        const auto announced = m_addresses.find({source, name_key(entry.hostname)});
        if (announced == m_addresses.end() || !announced->second.contains(entry.ip)) {
            refused.push_back(instance + " came from " + entry.ip + ", which is not an address " +
                              entry.hostname + " announces in the same reply");
            continue;
        }
        kept.push_back(std::move(entry));
    }
    // Called for its clearing alone: the moved-from entries, the instances and the addresses all
    // go.
    take();
    return kept;
}

bool MdnsDeviceFinder::passes(const MdnsEntry& entry, const TxtFilter& filter) {
    // An empty filter lets an entry pass. Otherwise the key must be present and its whole value
    // match: the expression "K1" refuses "K10".
    for (const auto& [key, expression] : filter) {
        auto it = entry.txt.find(key);
        if (it == entry.txt.end())
            return false;
        if (!std::regex_match(it->second, std::regex(expression, std::regex::ECMAScript)))
            return false;
    }
    return true;
}

std::vector<MdnsDeviceFinder::MdnsEntry> MdnsDeviceFinder::query_once(const std::string& service,
                                                                      const TxtFilter& filter,
                                                                      int timeout_ms) {
    ReplyReader reader;
    mdns_cpp::Logger::setLoggerSink([&reader](const std::string& line) {
        reader.read(line);
        spdlog::debug("MDNS_LIBRARY: {}", line);
    });
    // The sink refers to this call's list; it must not outlive it, also when
    // the query throws.
    struct SinkReset {
        // Declared after reader, reset is destroyed first, so the sink is gone before what it
        // refers to.
        ~SinkReset() { mdns_cpp::Logger::setLoggerSink({}); }
    } reset;
    {
        mdns_cpp::mDNS querier;
        querier.executeQuery(service, timeout_ms);
    }
    std::vector<std::string> refused;
    std::vector<MdnsEntry> kept;
    for (auto& entry : reader.take_checked(refused))
        if (passes(entry, filter))
            kept.push_back(std::move(entry));
    for (const auto& why : refused)
        SPDLOG_WARN("mDNS answer refused: {}", why);
    return kept;
}

std::vector<MdnsDeviceFinder::MdnsEntry> MdnsDeviceFinder::query(const std::string& service,
                                                                 const TxtFilter& filter,
                                                                 int timeout_ms,
                                                                 int max_timeout_ms) {
    // With 1000 and 3000 the limit is 3000, and three empty queries end it. With 2000 and 3000 a
    // second query still starts at 2000 spent, so the total reaches 4000.
    const int limit = std::max(timeout_ms, max_timeout_ms);
    int spent = timeout_ms;
    for (;;) {
        auto result = query_once(service, filter, timeout_ms);
        if (!result.empty())
            return result;
        // A timeout of zero would never raise spent, so it gets one query instead of an endless
        // loop.
        if (spent >= limit || timeout_ms <= 0)
            return {};
        spent += timeout_ms;
    }
}
