/*
 * Records the attempts of an update run in a SQLite journal and closes those left open once the
 * device confirms them. A run calls run_starting, then component_started and component_ended per
 * index, then run_confirmed and run_ended; the indices follow ticked_entries. Writes queue in
 * m_kept and reach the database in order, waiting there while it is busy or full, whereas reads go
 * to it directly. Any other failure drops the journal, after which reads give empty lists and
 * writes do nothing, so the update itself carries on. m_mutex guards this shared state.
 */
#include "update/session_journal.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "catalog/version.h"
#include "update/component_row.h"
#include "update/run_plan.h"
#include "util/utc_time.h"

namespace korvan::update {

using nlohmann::json;

namespace {

// The journal's result column: the outcome's machine name; a component
// never started is skipped.
const char* result_of(ComponentOutcome outcome) {
    if (outcome == ComponentOutcome::Pending)
        return "skipped";
    return outcome_name(outcome);
}

// The digest of the bytes the flasher was given, as the download computed
// it from them; else the strongest digest the catalog gives for the file.
std::string digest_of(const json& entry) {
    if (entry.contains("staged_sha256") && entry["staged_sha256"].is_string() &&
        !entry["staged_sha256"].get_ref<const std::string&>().empty())
        return "sha256:" + entry["staged_sha256"].get<std::string>();
    for (const char* kind : {"sha256", "md5"})
        if (entry.contains(kind) && entry[kind].is_string())
            return std::string(kind) + ":" + entry[kind].get<std::string>();
    return {};
}

}  // namespace

namespace {

// SQLite's word for a file that is no database, or one whose pages are damaged.
bool corrupt(int code) {
    // SQLite's extended codes carry the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) &
    // 0xff is 11, SQLITE_CORRUPT. Comparing the whole code would miss them.
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Refusals that pass: another program holds the database, the disk is full.
bool for_now(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL;
}

// Moves the corrupt journal `file` (with its write-ahead log and index)
// aside under a name of its own, so a maintainer can still look at it.
std::filesystem::path move_aside(const std::filesystem::path& file) {
    std::filesystem::path aside = file;
    aside += ".corrupt-" + util::utc_now(util::kUtcCompact);
    // A name already taken gets "-1", then "-2" and so on, so an earlier file set aside is not
    // overwritten.
    for (int n = 1; std::filesystem::exists(aside); ++n) {
        aside = file;
        aside += ".corrupt-" + util::utc_now(util::kUtcCompact) + "-" + std::to_string(n);
    }
    // This rename throws on failure, which leaves open without a journal. The ones below ignore
    // errors, since the main file has moved by then.
    std::filesystem::rename(file, aside);
    // SQLite finds these two by the database's name. Left behind, they would be taken as belonging
    // to the new journal created under the old name.
    for (const char* extra : {"-wal", "-shm"}) {
        std::filesystem::path from = file;
        from += extra;
        std::filesystem::path to = aside;
        to += extra;
        std::error_code ignored;
        if (std::filesystem::exists(from, ignored))
            std::filesystem::rename(from, to, ignored);
    }
    return aside;
}

}  // namespace

void SessionJournal::open(const std::filesystem::path& file, std::string log_file,
                          Problem problem) {
    std::lock_guard lock(m_mutex);
    m_file = file;
    m_log_file = std::move(log_file);
    // Stored before the database is opened, because the failure paths below already report through
    // it.
    m_report = std::move(problem);
    try {
        // The inner try handles corruption only, and only once. Whatever its handler throws, from
        // the move or from the second opening, goes to the outer catch, which leaves the object
        // without a journal.
        try {
            m_journal = std::make_unique<UpdateJournal>(file);
        } catch (const SqliteError& e) {
            if (!corrupt(e.code()))
                throw;
            const std::filesystem::path aside = move_aside(file);
            m_journal = std::make_unique<UpdateJournal>(file);
            tell("the update journal " + file.string() + " was corrupt (" + e.what() +
                 "): it was moved to " + aside.string() +
                 " and a new journal was started, so the history before now is not listed");
        }
        SPDLOG_INFO("update journal {}", file.string());
    } catch (const std::exception& e) {
        m_journal.reset();
        fail(std::string("the update journal ") + file.string() +
             " cannot be used, so this run is not recorded: " + e.what());
    }
}

// Copies the settings under the other journal's lock and releases it before open takes this one's,
// so the two locks are never held together. Nothing happens when the other has no journal.
void SessionJournal::open_like(const SessionJournal& other) {
    std::filesystem::path file;
    std::string log_file;
    Problem problem;
    {
        std::lock_guard lock(other.m_mutex);
        if (!other.m_journal)
            return;
        file = other.m_file;
        log_file = other.m_log_file;
        problem = other.m_report;
    }
    open(file, std::move(log_file), std::move(problem));
}

bool SessionJournal::usable() const {
    return m_journal != nullptr;
}

// Called with m_mutex held, so a slow callback holds up every other call that needs the lock.
void SessionJournal::tell(const std::string& what) {
    SPDLOG_WARN("{}", what);
    if (m_report)
        m_report(what);
}

// Gives the journal up together with the waiting writes. Only the first reason is told: once
// m_problem is set, a later failure drops the journal silently.
void SessionJournal::fail(const std::string& why) {
    m_journal.reset();
    m_kept.clear();
    if (!m_problem.empty())
        return;
    m_problem = why;
    tell(why);
}

// Runs `read` against the journal at once, with m_mutex held by the caller. Nothing is retried
// here: any exception, even from a busy database, gives the journal up. The caller's result then
// keeps its initial value.
template <typename Read>
void SessionJournal::guarded(const char* doing, Read&& read) {
    if (!m_journal)
        return;
    try {
        read(*m_journal);
    } catch (const std::exception& e) {
        fail(std::string("the update journal cannot be written (") + doing +
             "), so the rest of this run is not recorded: " + e.what());
    }
}

// The caller holds m_mutex. `write` may run long after this call returns, so it must own what it
// uses: capture by value or through a shared_ptr, never by reference to a local.
void SessionJournal::write(const char* doing, Write write) {
    if (!m_journal)
        return;
    // Queued even when nothing waits, so an attempt's end can never overtake its start.
    m_kept.push_back({doing, std::move(write)});
    // While writes wait, a new one only takes its turn; the run does not
    // stall on every write for a database someone else holds.
    flush_locked(m_kept.size() > 1 ? std::chrono::milliseconds(100) : kWriteWait);
}

// Returns true when the queue was emptied, false when writes still wait or the journal was given
// up. The caller holds m_mutex.
bool SessionJournal::flush_locked(std::chrono::milliseconds wait) {
    if (!m_journal)
        return m_kept.empty();
    m_journal->set_busy_timeout(wait);
    while (!m_kept.empty()) {
        Kept& next = m_kept.front();
        try {
            next.write(*m_journal);
        } catch (const SqliteError& e) {
            if (!for_now(e.code())) {
                // The message is built before fail clears m_kept, which destroys `next`; it must
                // not be used after this call.
                fail(std::string("the update journal cannot be written (") + next.doing +
                     "), so the rest of this run is not recorded: " + e.what());
                return false;
            }
            // Logged once per period of waiting; the flag is reset when the queue empties, so that
            // the recovery is logged too.
            if (!m_told_kept) {
                m_told_kept = true;
                SPDLOG_WARN(
                    "the update journal cannot be written now ({}): {}; the writes "
                    "wait and are tried again",
                    next.doing, e.what());
            }
            // The timeout belongs to the connection, so the usual one is put back for the direct
            // reads that may follow.
            m_journal->set_busy_timeout(kWriteWait);
            return false;
        } catch (const std::exception& e) {
            fail(std::string("the update journal cannot be written (") + next.doing +
                 "), so the rest of this run is not recorded: " + e.what());
            return false;
        }
        // Removed only after it succeeded, so a refused write stays in front and is tried again
        // before the later ones.
        m_kept.pop_front();
    }
    m_journal->set_busy_timeout(kWriteWait);
    if (m_told_kept) {
        m_told_kept = false;
        SPDLOG_INFO("the update journal took the writes that waited");
    }
    return true;
}

bool SessionJournal::flush(std::chrono::milliseconds wait) {
    std::lock_guard lock(m_mutex);
    return flush_locked(wait);
}

// An empty list can mean that nothing was cut off or that the journal is not usable. Writes still
// waiting in the queue are not reflected.
std::vector<JournalAttempt> SessionJournal::interrupted() {
    std::lock_guard lock(m_mutex);
    std::vector<JournalAttempt> found;
    guarded("reading", [&](UpdateJournal& journal) { found = journal.interrupted(); });
    return found;
}

std::vector<std::pair<std::string, std::string>> SessionJournal::pairings() {
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<std::string, std::string>> found;
    guarded("reading", [&](UpdateJournal& journal) { found = journal.pairings(); });
    return found;
}

void SessionJournal::remember_pairing(const std::string& serial, const std::string& host) {
    std::lock_guard lock(m_mutex);
    write("writing",
          [serial, host](UpdateJournal& journal) { journal.remember_pairing(serial, host); });
}

std::vector<JournalAttempt> SessionJournal::attempts() {
    std::lock_guard lock(m_mutex);
    std::vector<JournalAttempt> found;
    guarded("reading", [&](UpdateJournal& journal) { found = journal.attempts(); });
    return found;
}

namespace {

// A device with a serial is matched by that alone, so it is recognised on another port. The
// location counts only when there is no serial, and a device with neither matches nothing.
bool made_on(const JournalAttempt& attempt, const JournalDevice& device) {
    if (!device.serial.empty())
        return attempt_names(attempt, device.serial);
    return !device.location.empty() && attempt_names(attempt, device.location);
}

std::vector<JournalAttempt> made_on(std::vector<JournalAttempt> attempts, const json& record) {
    const JournalDevice device = journal_device(record);
    std::erase_if(attempts, [&](const JournalAttempt& a) { return !made_on(a, device); });
    return attempts;
}

}  // namespace

// interrupted() takes and releases m_mutex itself, so this must not be called with the lock held;
// the same goes for attempts_on.
std::vector<JournalAttempt> SessionJournal::interrupted_on(const json& record) {
    return made_on(interrupted(), record);
}

std::vector<JournalAttempt> SessionJournal::attempts_on(const json& record) {
    return made_on(attempts(), record);
}

void SessionJournal::run_starting(const json& device) {
    std::lock_guard lock(m_mutex);
    m_planned.clear();
    const JournalDevice who = journal_device(device);
    // The order of the run, which the indices of the attempts follow.
    for (const auto& [key, ticked] : ticked_entries(device)) {
        const json& entry = *ticked;
        // Shared with the queued writes: the start write stores the row id here for the end and
        // confirm writes to find, and the object outlives m_planned.clear() while any of them
        // waits.
        auto planned = std::make_shared<Planned>();
        JournalAttempt& a = planned->attempt;
        a.model = who.model;
        a.serial = who.serial;
        a.location = who.location;
        a.component = key;
        // The journal keeps the catalog's English name (or its only one).
        a.description = json_utils::to<std::string>(
            korvan::catalog::text_in_language(entry.value("description", json("")), {}));
        a.installed = reported_version(device, key);
        a.target = json_utils::to<std::string>(entry.value("version", json("")));
        a.digest = digest_of(entry);
        a.log_file = m_log_file;
        m_planned.push_back(std::move(planned));
    }
}

void SessionJournal::component_started(std::size_t index) {
    std::lock_guard lock(m_mutex);
    if (index >= m_planned.size())
        return;
    const std::shared_ptr<Planned> planned = m_planned[index];
    // Taken now and not inside the write, so time spent waiting for the database does not change
    // the measured duration.
    planned->start = std::chrono::steady_clock::now();
    write("the start of an attempt", [planned](UpdateJournal& journal) {
        JournalAttempt attempt = planned->attempt;
        // If this write had to wait, the component may have ended meanwhile and set its result.
        // Clearing it in the copy keeps the new row open until the end write closes it.
        attempt.result.clear();
        planned->id = journal.begin(std::move(attempt));
    });
}

void SessionJournal::component_ended(std::size_t index, ComponentOutcome outcome) {
    std::lock_guard lock(m_mutex);
    if (index >= m_planned.size())
        return;
    const std::shared_ptr<Planned> planned = m_planned[index];
    // Not started, or its start could not be written and was given up.
    if (!planned->id && m_kept.empty())
        return;
    // Computed here for the same reason as the start time: the write may run much later.
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - planned->start);
    const std::string result = result_of(outcome);
    // Also marks the component as ended in memory, which run_confirmed and run_ended check even
    // while the row has no id yet.
    planned->attempt.result = result;
    write("the end of an attempt", [planned, result, duration](UpdateJournal& journal) {
        // Checked again when the write runs: the queue may have held only other components'
        // writes, in which case no row was begun for this one.
        if (planned->id)
            journal.end(*planned->id, result, duration.count());
    });
}

// Replaces the result the flasher gave with what the read-back found, so an attempt ended as
// "updated" can become "failed". Components beyond the shorter of the two lists are left alone.
void SessionJournal::run_confirmed(const RunOutcome& outcome) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_planned.size() && i < outcome.size(); ++i) {
        const std::shared_ptr<Planned> planned = m_planned[i];
        // Never started, or its start could not be written and was given up.
        if (planned->attempt.result.empty() || (!planned->id && m_kept.empty()))
            continue;
        const std::string result = result_of(outcome.outcome(i));
        const std::string reported = outcome.reported(i);
        planned->attempt.result = result;
        planned->attempt.reported = reported;
        write("the version read back", [planned, result, reported](UpdateJournal& journal) {
            if (planned->id)
                journal.confirm(*planned->id, result, reported);
        });
    }
}

void SessionJournal::confirm_power_cycles(const json& record) {
    // attempts_on locks m_mutex itself, so it has to come before the lock below.
    std::vector<JournalAttempt> waiting = attempts_on(record);
    std::erase_if(waiting, [](const JournalAttempt& a) { return a.result != "power-cycle"; });
    std::lock_guard lock(m_mutex);
    for (const JournalAttempt& attempt : waiting) {
        const std::string reported = reported_version(record, attempt.component);
        // With target 1.1.0, a device still reporting 1.0.0 or nothing leaves the attempt as
        // "power-cycle", to be looked at again on a later call.
        if (reported.empty() || version_compare(reported, attempt.target) != 0)
            continue;
        SPDLOG_INFO("{} reports {} after the power cycle: updated", attempt.description, reported);
        const std::int64_t id = attempt.id;
        write("a power cycle confirmed",
              [id, reported](UpdateJournal& journal) { journal.confirm(id, "updated", reported); });
    }
}

void SessionJournal::run_ended(const RunOutcome& outcome) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_planned.size() && i < outcome.size(); ++i) {
        const std::shared_ptr<Planned>& planned = m_planned[i];
        // An id or a result means the component already has its row, or one waiting in the queue.
        // Only those that never started and were skipped get a complete row here, in a single
        // write.
        if (planned->id || !planned->attempt.result.empty() ||
            outcome.outcome(i) != ComponentOutcome::Skipped)
            continue;
        JournalAttempt attempt = planned->attempt;
        attempt.result = "skipped";
        write("a skipped component",
              [attempt](UpdateJournal& journal) { journal.record(attempt); });
    }
    // Safe for writes still queued, since each holds its own reference or copy.
    m_planned.clear();
    // The run is recorded once the database is free again, within a bound.
    if (!m_kept.empty() && !flush_locked(kRunEndWait)) {
        const std::size_t lost = m_kept.size();
        // Dropped so that this run's leftovers are not carried into the next one; the count is
        // taken first for the message.
        m_kept.clear();
        m_told_kept = false;
        tell("the update journal stayed unavailable, so " + std::to_string(lost) +
             " record(s) of this run were not written; an attempt left open is closed when its "
             "device is found again");
    }
}

std::vector<JournalAttempt> SessionJournal::settle_from(const json& devices) {
    std::vector<JournalAttempt> settled;
    if (!devices.is_array())
        return settled;
    // Read before the lock is taken, because interrupted() takes it itself.
    std::vector<JournalAttempt> open = interrupted();
    std::lock_guard lock(m_mutex);
    for (const json& record : devices) {
        const JournalDevice who = journal_device(record);
        for (const JournalAttempt& attempt : open) {
            if (!made_on(attempt, who))
                continue;
            const std::string now = reported_version(record, attempt.component);
            // Without a reported version or a target there is nothing to confirm, so the attempt
            // stays open, as it does when the versions differ.
            if (now.empty() || attempt.target.empty() || version_compare(now, attempt.target) != 0)
                continue;
            // Stays false when the journal fails or settle declines, so only attempts really
            // closed are returned.
            bool closed = false;
            guarded("closing an attempt the device confirms", [&](UpdateJournal& journal) {
                closed = journal.settle(attempt.id, "updated", now);
            });
            if (!closed)
                continue;
            SPDLOG_INFO(
                "the device reports {}: the attempt whose ending was not recorded is "
                "closed as updated: {}",
                now, interrupted_text(attempt));
            // The returned copy is as it was read, without the new result.
            settled.push_back(attempt);
        }
    }
    return settled;
}

// A full attempt reads "FPGA of M (S1, 1-2): 1.0.0 -> 1.1.0, started ...". Without a serial the
// parentheses hold the location alone, and with neither they are left out.
std::string interrupted_text(const JournalAttempt& a) {
    std::string ids = a.serial;
    if (!a.location.empty())
        ids += (ids.empty() ? "" : ", ") + a.location;
    return (a.description.empty() ? a.component : a.description) + " of " +
           (a.model.empty() ? std::string("an unidentified device") : a.model) +
           (ids.empty() ? "" : " (" + ids + ")") + ": " +
           (a.installed.empty() ? std::string("?") : a.installed) + " -> " + a.target +
           ", started " + a.started;
}

}  // namespace korvan::update
