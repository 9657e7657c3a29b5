#pragma once
// What the Dante modules fetched from the program's TFTP server: how each
// transfer ended, kept so that a Dante step can prove that its module
// fetched the whole image before it calls the module updated.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

#include "tftp/transfer_end.h"

class FetchLedger {
public:
    struct Fetched {
        bool complete = false;  // a transfer of the whole file ended acknowledged
        uint64_t bytes = 0;     // the most bytes of it a transfer had acknowledged
    };

    // From the TFTP server's thread, for every transfer that ended.
    void record(const tftp::TransferEnd& end);

    // A complete transfer of `file` to `client` (a dotted IPv4 address) that
    // ended at or after `since`, waiting at most `wait` for one. A complete
    // transfer proves one fetch only: it is claimed, and the next claim (of
    // another module at the same address) needs a transfer of its own.
    Fetched claim(const std::string& client, const std::filesystem::path& file,
                  std::chrono::steady_clock::time_point since, std::chrono::milliseconds wait);

private:
    struct Entry {
        std::string client;
        std::filesystem::path file;
        uint64_t acknowledged = 0;
        bool complete = false;
        bool claimed = false;
        std::chrono::steady_clock::time_point at;
    };
    // The newest transfers only: a host that sends request after request
    // cannot make the ledger grow without end.
    static constexpr std::size_t kKept = 512;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_entries;
};
