#pragma once
// The update journal: every component update attempt, written to an SQLite
// database before it starts and again when it ends, so that the history of a
// device can be listed and an attempt that began and never ended (the
// program was killed, the machine lost power) is found at the next start.
// One transaction per record; the database runs in WAL mode so that a cut
// never leaves it half-written. Its schema carries its version in
// PRAGMA user_version and is brought up to date step by step on opening.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/sqlite_handle.h"

namespace korvan::update {

// The file name in the program's state folder.
inline constexpr const char* kJournalFileName = "updates.sqlite";

struct JournalAttempt {
    std::int64_t id = 0;
    std::string started;  // UTC, "2026-12-15T23:40:01Z"
    std::string model;
    std::string serial;       // of the USB interface that reaches the device
    std::string location;     // its USB location ("loc:00002101")
    std::string component;    // the component key of the install description
    std::string description;  // its name ("FPGA")
    std::string installed;    // the version it had ("" when unknown)
    std::string target;       // the version being installed
    std::string digest;       // of the file: "sha256:..." or "md5:..."
    // updated, cancelled, failed, skipped, interrupted, power-cycle,
    // unconfirmed; empty while open.
    std::string result;
    std::int64_t duration_ms = 0;
    std::string log_file;
    std::int64_t pid = 0;  // the process that made the attempt
    // The version the device reported once the attempt was over ("" when
    // it reported none or was not read back).
    std::string reported;
};

// A journal written by a newer program: its schema is not ours to change.
class JournalTooNew : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UpdateJournal {
public:
    // The schema this program writes. 1: the attempts; 2: the process of
    // each attempt, which tells one still running from one cut off; 3: the
    // version the device reported after it; 4: the pairings of network
    // modules with USB devices.
    static constexpr int kSchemaVersion = 4;

    // Opens or creates the journal and brings its schema up to date. Throws
    // SqliteError when the file cannot be opened or is no database (corrupt),
    // JournalTooNew when a newer program wrote it.
    explicit UpdateJournal(const std::filesystem::path& file);

    // Writes an attempt about to start (its time, when empty, is now; its
    // process this one) and returns its id.
    std::int64_t begin(JournalAttempt attempt);
    // The attempt `id` ended with `result` after `duration_ms`. Any older
    // attempt at the same component of the same device still open was cut
    // off: it becomes "interrupted".
    void end(std::int64_t id, const std::string& result, std::int64_t duration_ms);
    // What reading the device back made of the ended attempt `id`: its
    // result and the version the device reported.
    void confirm(std::int64_t id, const std::string& result, const std::string& reported);
    // An attempt that never started (skipped), written whole.
    void record(JournalAttempt attempt);
    // Closes the attempt `id`, still open, with `result`: its ending was
    // never written, and what the device reports now (`reported`) tells
    // it. False when the attempt was closed meanwhile.
    bool settle(std::int64_t id, const std::string& result, const std::string& reported);

    // How long a write waits for another program that holds the database.
    void set_busy_timeout(std::chrono::milliseconds wait);

    // Every attempt, oldest first.
    std::vector<JournalAttempt> attempts() const;

    // The network module `module` (its host name) belongs to the USB device
    // with serial `serial`, as an update through that pairing confirmed;
    // an older pairing of either ends.
    void remember_pairing(const std::string& serial, const std::string& module);
    // Every pairing remembered: serial and module.
    std::vector<std::pair<std::string, std::string>> pairings() const;
    // The attempts that began and never ended, made by a process that is
    // gone: each was interrupted.
    std::vector<JournalAttempt> interrupted() const;

private:
    void migrate();

    mutable std::mutex m_mutex;
    SqliteDatabase m_db;
};

// The result a listing shows: the recorded one; for an attempt still open,
// "in-progress" while its process runs, else "interrupted".
std::string shown_result(const JournalAttempt& attempt);

// Whether `attempt` was made on the device that `id` names (a USB location
// or serial number, as device_id.h matches them).
bool attempt_names(const JournalAttempt& attempt, const std::string& id);

// The identity the journal keeps of a device record: its model and the first
// USB serial and location of its connections.
struct JournalDevice {
    std::string model;
    std::string serial;
    std::string location;
};
JournalDevice journal_device(const nlohmann::json& record);

// The attempt as a JSON object (the history's and the interrupted report's fields).
nlohmann::json attempt_json(const JournalAttempt& attempt);

}  // namespace korvan::update
