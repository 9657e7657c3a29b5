#include "discovery/mdns_device_finder.h"

#include <cstdio>
#include <iostream>
#include <regex>

#include "mdns/mdns.h"

std::string remove_port(const std::string& text) {
    return text.substr(0, text.find(':'));
}

void MdnsDeviceFinder::parse_log_line(const std::string& line, std::vector<MdnsEntry>& entries) {
    char first[256] = {};
    char second[256] = {};
    const char* text = line.c_str();
    if (std::sscanf(text, "%255s : answer %255s PTR", first, second) == 2) {
        entries.push_back(MdnsEntry{remove_port(first), {}, {}});
        return;
    }
    // Unbounded in the format of the querier's protocol; bounded here so
    // that a long target cannot overrun the buffer.
    char host[256] = {};
    if (std::sscanf(text, "%*s : additional %*s SRV %255s", host) == 1) {
        if (!entries.empty())
            entries.back().hostname = host;
        return;
    }
    char key[256] = {};
    char value[256] = {};
    int n = std::sscanf(text, "%*s : additional %*s TXT %255s = %255s", key, value);
    if (n >= 1 && !entries.empty())
        entries.back().txt[key] = n == 2 ? value : "";
}

bool MdnsDeviceFinder::passes(const MdnsEntry& entry, const TxtFilter& filter) {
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
    std::vector<MdnsEntry> entries;
    mdns_cpp::Logger::setLoggerSink([&entries](const std::string& line) {
        parse_log_line(line, entries);
        std::cout << "MDNS_LIBRARY: " << line << std::flush;
    });
    // The sink refers to this call's list; it must not outlive it, also when
    // the query throws.
    struct SinkReset {
        ~SinkReset() { mdns_cpp::Logger::setLoggerSink({}); }
    } reset;
    {
        mdns_cpp::mDNS querier;
        querier.executeQuery(service, timeout_ms);
    }
    std::vector<MdnsEntry> kept;
    for (auto& entry : entries)
        if (passes(entry, filter))
            kept.push_back(std::move(entry));
    return kept;
}

std::vector<MdnsDeviceFinder::MdnsEntry> MdnsDeviceFinder::query(const std::string& service,
                                                                 const TxtFilter& filter,
                                                                 int timeout_ms,
                                                                 int max_timeout_ms) {
    const int limit = std::max(timeout_ms, max_timeout_ms);
    int spent = timeout_ms;
    for (;;) {
        auto result = query_once(service, filter, timeout_ms);
        if (!result.empty())
            return result;
        if (spent >= limit || timeout_ms <= 0)
            return {};
        spent += timeout_ms;
    }
}
