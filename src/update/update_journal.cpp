/*
 * Stores update attempts and module pairings in SQLite and maps device records to the identity an
 * attempt carries. The constructor migrates the schema first, so the methods can count on the
 * newest tables. An attempt's row is open while its result is NULL: begin() inserts it so, end()
 * or settle() fills it, and confirm() may replace it afterwards. Readers combine that NULL with a
 * check of the writer's process to tell a running attempt from a cut-off one. One mutex guards the
 * connection, and row changes run in transactions that roll back when a step throws.
 */
#include "update/update_journal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>

#include "catalog/json_utils.h"
#include "update/device_id.h"
#include "util/translatable.h"
#include "util/utc_time.h"

namespace korvan::update {

using nlohmann::json;

namespace {

// Each step takes the schema from version `index` to `index + 1`; a journal
// of any older version is brought up by the steps it lacks, each in its own
// transaction with the version it reaches.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the attempts.
    "CREATE TABLE attempts ("
    " id INTEGER PRIMARY KEY,"
    " started TEXT NOT NULL,"
    " model TEXT NOT NULL DEFAULT '',"
    " serial TEXT NOT NULL DEFAULT '',"
    " location TEXT NOT NULL DEFAULT '',"
    " component TEXT NOT NULL,"
    " description TEXT NOT NULL DEFAULT '',"
    " installed TEXT NOT NULL DEFAULT '',"
    " target TEXT NOT NULL DEFAULT '',"
    " digest TEXT NOT NULL DEFAULT '',"
    " result TEXT,"
    " duration_ms INTEGER NOT NULL DEFAULT 0,"
    " log_file TEXT NOT NULL DEFAULT '')",
    // 1 -> 2: the process of each attempt, and the open ones found quickly.
    "ALTER TABLE attempts ADD COLUMN pid INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX attempts_open ON attempts(result) WHERE result IS NULL",
    // 2 -> 3: the version the device reported once the attempt was over.
    "ALTER TABLE attempts ADD COLUMN reported TEXT NOT NULL DEFAULT ''",
    // 3 -> 4: which USB device each network module belongs to, as an update
    // through the pairing confirmed it.
    "CREATE TABLE pairings ("
    " serial TEXT PRIMARY KEY,"
    " module TEXT NOT NULL UNIQUE,"
    " confirmed TEXT NOT NULL)",
};
// A file at version v runs the step at index v, so the array needs exactly as many steps as the
// schema version; adding one without raising the other does not compile.
static_assert(std::size(kMigrations) == static_cast<std::size_t>(UpdateJournal::kSchemaVersion));

// The order is a contract with read_attempt(), which reads by position: id is column 0, result 10
// and reported 14. A new column goes at the end of both.
constexpr const char* kColumns =
    "id, started, model, serial, location, component, description, installed, target, digest, "
    "result, duration_ms, log_file, pid, reported";

JournalAttempt read_attempt(const SqliteStatement& row) {
    JournalAttempt a;
    a.id = row.integer(0);
    a.started = row.text(1);
    a.model = row.text(2);
    a.serial = row.text(3);
    a.location = row.text(4);
    a.component = row.text(5);
    a.description = row.text(6);
    a.installed = row.text(7);
    a.target = row.text(8);
    a.digest = row.text(9);
    // An open row's NULL has to arrive as an empty string, because shown_result() recognises an
    // open attempt by that.
    a.result = row.text(10);
    a.duration_ms = row.integer(11);
    a.log_file = row.text(12);
    a.pid = row.integer(13);
    a.reported = row.text(14);
    return a;
}

bool process_alive(std::int64_t pid) {
    // Rows from before the pid column hold its default 0, and kill() takes zero and negative
    // numbers as process groups, not as one process.
    if (pid <= 0)
        return false;
    if (pid == static_cast<std::int64_t>(::getpid()))
        return true;
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does,
    // but belongs to another user.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    // A killed process its parent has not reaped yet is gone all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a readable stat line the answer of kill() stands.
    if (!std::getline(stat, line))
        return true;
    // The command name sits in parentheses and may contain some itself, hence the search from the
    // right. In "42 (sh) Z 1" the last one is at index 6, so the state letter is at 8, and Z means
    // the process is dead.
    const auto end = line.rfind(')');
    return end == std::string::npos || line.size() < end + 3 || line[end + 2] != 'Z';
}

// Runs inside the caller's transaction and lock. The result comes apart from the attempt so that
// begin() can store NULL, and the pid written is this process's own, whatever the attempt holds.
std::int64_t insert(SqliteDatabase& db, const JournalAttempt& a,
                    const std::optional<std::string>& result) {
    SqliteStatement insert(db,
                           "INSERT INTO attempts (started, model, serial, location, component, "
                           "description, installed, target, digest, result, duration_ms, "
                           "log_file, pid, reported) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                           "?10, ?11, ?12, ?13, ?14)");
    insert.bind(1, a.started.empty() ? util::utc_now() : a.started)
        .bind(2, a.model)
        .bind(3, a.serial)
        .bind(4, a.location)
        .bind(5, a.component)
        .bind(6, a.description)
        .bind(7, a.installed)
        .bind(8, a.target)
        .bind(9, a.digest)
        .bind(10, result)
        .bind(11, a.duration_ms)
        .bind(12, a.log_file)
        .bind(13, static_cast<std::int64_t>(::getpid()))
        .bind(14, a.reported);
    insert.run();
    // The row id is kept per connection, so the caller's lock must still be held here or another
    // thread's insert could replace it.
    return sqlite3_last_insert_rowid(db.get());
}

}  // namespace

UpdateJournal::UpdateJournal(const std::filesystem::path& file) : m_db(file) {
    // A file that is no database fails here, before anything is written.
    m_db.exec("PRAGMA journal_mode=WAL");
    m_db.exec("PRAGMA synchronous=NORMAL");
    migrate();
}

// Takes one step per pass and reads the version again each time: a file at version 2 runs the
// steps at index 2 and 3, then the third pass sees 4 and returns. A new file reports 0 and runs
// all of them.
void UpdateJournal::migrate() {
    for (;;) {
        SqliteTransaction transaction(m_db);
        SqliteStatement read(m_db, "PRAGMA user_version");
        const std::int64_t version = read.step() ? read.integer(0) : 0;
        if (version > kSchemaVersion)
            throw JournalTooNew("the journal has schema " + std::to_string(version) +
                                " of a newer program (this one writes " +
                                std::to_string(kSchemaVersion) + ")");
        if (version == kSchemaVersion)
            return;  // nothing to change; the transaction rolls back
        m_db.exec(kMigrations[version]);
        // A pragma takes no bound parameters; the number is our own.
        m_db.exec(("PRAGMA user_version=" + std::to_string(version + 1)).c_str());
        // The step and its number land together; a failure before this leaves the file at the
        // version it had, ready to be tried again.
        transaction.commit();
    }
}

// The row is committed before the id is returned, so work started afterwards already has its
// record. Any result set in the attempt is ignored.
std::int64_t UpdateJournal::begin(JournalAttempt attempt) {
    std::lock_guard lock(m_mutex);
    SqliteTransaction transaction(m_db);
    const std::int64_t id = insert(m_db, attempt, std::nullopt);
    transaction.commit();
    return id;
}

void UpdateJournal::end(std::int64_t id, const std::string& result, std::int64_t duration_ms) {
    std::lock_guard lock(m_mutex);
    SqliteTransaction transaction(m_db);
    SqliteStatement(m_db, "UPDATE attempts SET result = ?1, duration_ms = ?2 WHERE id = ?3")
        .bind(1, result)
        .bind(2, duration_ms)
        .bind(3, id)
        .run();
    // If attempts 5 and 8 are open on the same serial, location and component, ending 8 marks 5 as
    // interrupted; a newer attempt 9 is left alone by the id test. Both updates share the
    // transaction, so neither is seen without the other.
    SqliteStatement(m_db,
                    "UPDATE attempts SET result = 'interrupted' WHERE result IS NULL AND id < ?1 "
                    "AND (serial, location, component) = (SELECT serial, location, component "
                    "FROM attempts WHERE id = ?1)")
        .bind(1, id)
        .run();
    transaction.commit();
}

// Replaces whatever result is there, unlike settle(), and leaves the duration that end() wrote.
void UpdateJournal::confirm(std::int64_t id, const std::string& result,
                            const std::string& reported) {
    std::lock_guard lock(m_mutex);
    SqliteTransaction transaction(m_db);
    SqliteStatement(m_db, "UPDATE attempts SET result = ?1, reported = ?2 WHERE id = ?3")
        .bind(1, result)
        .bind(2, reported)
        .bind(3, id)
        .run();
    transaction.commit();
}

// The caller must fill in the result: an empty one is stored as an empty string, not NULL, and
// interrupted() would not find the row.
void UpdateJournal::record(JournalAttempt attempt) {
    std::lock_guard lock(m_mutex);
    SqliteTransaction transaction(m_db);
    insert(m_db, attempt, attempt.result);
    transaction.commit();
}

// The NULL test is part of the update itself, so a result written meanwhile by another program is
// kept and the call returns false.
bool UpdateJournal::settle(std::int64_t id, const std::string& result,
                           const std::string& reported) {
    std::lock_guard lock(m_mutex);
    SqliteTransaction transaction(m_db);
    SqliteStatement(
        m_db, "UPDATE attempts SET result = ?1, reported = ?2 WHERE id = ?3 AND result IS NULL")
        .bind(1, result)
        .bind(2, reported)
        .bind(3, id)
        .run();
    // This counts the rows of the connection's latest update, so it is read under the lock before
    // another statement can change it; the id is the primary key, so it is 0 or 1.
    const bool changed = sqlite3_changes(m_db.get()) > 0;
    transaction.commit();
    return changed;
}

// The setting belongs to the connection and holds for every later call, reads included, until it
// is set again.
void UpdateJournal::set_busy_timeout(std::chrono::milliseconds wait) {
    std::lock_guard lock(m_mutex);
    sqlite3_busy_timeout(m_db.get(), static_cast<int>(wait.count()));
}

std::vector<JournalAttempt> UpdateJournal::attempts() const {
    std::lock_guard lock(m_mutex);
    std::vector<JournalAttempt> all;
    SqliteStatement select(
        m_db, (std::string("SELECT ") + kColumns + " FROM attempts ORDER BY id").c_str());
    while (select.step())
        all.push_back(read_attempt(select));
    return all;
}

// With A paired to m1 and B to m2, remembering A with m2 deletes both rows and leaves only A with
// m2. The delete must come first, since serial and module are each unique and the insert would
// otherwise fail.
void UpdateJournal::remember_pairing(const std::string& serial, const std::string& module) {
    std::lock_guard lock(m_mutex);
    SqliteTransaction transaction(m_db);
    // A module moved to another device, or a device given another module:
    // the older pairing of either is over.
    SqliteStatement(m_db, "DELETE FROM pairings WHERE serial = ?1 OR module = ?2")
        .bind(1, serial)
        .bind(2, module)
        .run();
    SqliteStatement(m_db, "INSERT INTO pairings (serial, module, confirmed) VALUES (?1, ?2, ?3)")
        .bind(1, serial)
        .bind(2, module)
        .bind(3, util::utc_now())
        .run();
    transaction.commit();
}

std::vector<std::pair<std::string, std::string>> UpdateJournal::pairings() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::string, std::string>> all;
    SqliteStatement select(m_db, "SELECT serial, module FROM pairings ORDER BY serial");
    while (select.step())
        all.emplace_back(select.text(0), select.text(1));
    return all;
}

std::vector<JournalAttempt> UpdateJournal::interrupted() const {
    std::lock_guard lock(m_mutex);
    std::vector<JournalAttempt> open;
    SqliteStatement select(m_db, (std::string("SELECT ") + kColumns +
                                  " FROM attempts WHERE result IS NULL ORDER BY id")
                                     .c_str());
    while (select.step()) {
        JournalAttempt attempt = read_attempt(select);
        // An open row whose process still runs is an update in progress, perhaps in another
        // program; this process's own open attempts are left out the same way.
        if (!process_alive(attempt.pid))
            open.push_back(std::move(attempt));
    }
    return open;
}

std::string shown_result(const JournalAttempt& attempt) {
    if (!attempt.result.empty())
        return attempt.result;
    return process_alive(attempt.pid) ? N_("in-progress") : N_("interrupted");
}

// Wraps the attempt in a record shaped like discovery's, so that the matching rules of
// devices_named() apply to stored attempts too. An empty serial or location is left out instead of
// being offered as a value.
bool attempt_names(const JournalAttempt& attempt, const std::string& id) {
    json params = json::object();
    if (!attempt.serial.empty())
        params["serial"] = attempt.serial;
    if (!attempt.location.empty())
        params["location"] = attempt.location;
    const json record = {{"connections", json::array({{{"params", params}}})}};
    return !devices_named(json::array({record}), id).empty();
}

JournalDevice journal_device(const json& record) {
    JournalDevice device;
    // value() throws on anything but an object, so other input gives an empty identity here.
    if (!record.is_object())
        return device;
    device.model = json_utils::to<std::string>(record.value("model", json("")));
    if (!record.contains("connections") || !record["connections"].is_array())
        return device;
    // Serial and location are each taken from the first connection that has one, so they may come
    // from different entries: a first with only location L1 and a second with serial S and
    // location L2 give S and L1. Malformed entries are passed over.
    for (const json& c : record["connections"]) {
        if (!c.is_object() || !c.contains("params") || !c["params"].is_object())
            continue;
        const json& params = c["params"];
        if (device.serial.empty() && params.contains("serial"))
            device.serial = json_utils::to<std::string>(params["serial"]);
        if (device.location.empty() && params.contains("location"))
            device.location = json_utils::to<std::string>(params["location"]);
    }
    return device;
}

json attempt_json(const JournalAttempt& a) {
    // An empty string becomes null, so a reader can tell an unknown value from a known one. The
    // result needs no such care, as shown_result() gives an open attempt a word too, judged at the
    // moment of the call.
    auto known = [](const std::string& value) { return value.empty() ? json() : json(value); };
    return {{"started", a.started},         {"model", known(a.model)},
            {"serial", known(a.serial)},    {"location", known(a.location)},
            {"component", a.component},     {"name", a.description},
            {"from", known(a.installed)},   {"to", a.target},
            {"digest", known(a.digest)},    {"result", shown_result(a)},
            {"duration_ms", a.duration_ms}, {"log_file", known(a.log_file)},
            {"reported", known(a.reported)}};
}

}  // namespace korvan::update
