#include "flash/dante/fetch_ledger.h"

#include <algorithm>

namespace fs = std::filesystem;

void FetchLedger::record(const tftp::TransferEnd& end) {
    Entry entry;
    entry.client = end.client.address().to_string();
    entry.file = end.file;
    entry.acknowledged = end.acknowledged;
    entry.complete = end.complete && end.acknowledged == end.size;
    entry.at = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
        while (m_entries.size() > kKept)
            m_entries.pop_front();
    }
    m_changed.notify_all();
}

FetchLedger::Fetched FetchLedger::claim(const std::string& client, const fs::path& file,
                                        std::chrono::steady_clock::time_point since,
                                        std::chrono::milliseconds wait) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(file, ec);
    Fetched fetched;
    std::unique_lock lock(m_mutex);
    auto look = [&] {
        fetched = {};
        for (Entry& entry : m_entries) {
            if (entry.client != client || entry.at < since || ec || entry.file != wanted)
                continue;
            fetched.bytes = std::max(fetched.bytes, entry.acknowledged);
            if (entry.complete && !entry.claimed) {
                entry.claimed = true;
                fetched.complete = true;
                return true;
            }
        }
        return false;
    };
    m_changed.wait_for(lock, wait, look);
    return fetched;
}
