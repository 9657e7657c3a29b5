#pragma once
// The update journal as the session uses it: opened once per run of the
// program, each component's attempt written before it starts and when it
// ends, and the attempts that were cut off found at start. A journal that
// cannot be opened or fails to write never stops an update: the log and the
// face are told why, once, and nothing more is written. A corrupt one is
// moved aside (kept for a maintainer) and a new one started. A write that
// another program holding the database, or a full disk, refuses for now is
// kept and written later in the run's order; an attempt whose ending never
// reached the file is closed when the device is found again reporting what
// the attempt installed.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/run_outcome.h"
#include "update/update_journal.h"

namespace korvan::update {

class SessionJournal {
public:
    // Tells the face why the journal is not kept (in English).
    using Problem = std::function<void(const std::string& text)>;

    // Opens the journal at `file`; the attempts name `log_file`, this run's log.
    void open(const std::filesystem::path& file, std::string log_file, Problem problem);
    // Opens the journal `other` keeps, for another device's session of the
    // same run; nothing when `other` keeps none (its problem was told).
    void open_like(const SessionJournal& other);
    // Whether a journal is being kept.
    bool usable() const;
    // Why the journal is not kept (empty while it is, or before open()).
    const std::string& problem() const { return m_problem; }

    // The attempts cut off in an earlier run; none when there is no journal.
    std::vector<JournalAttempt> interrupted();
    // Every attempt, oldest first; none when there is no journal.
    std::vector<JournalAttempt> attempts();

    // The same, of the device `record` (as discovery gives it) only: those
    // made through its USB serial or, lacking one, its location.
    std::vector<JournalAttempt> interrupted_on(const nlohmann::json& record);
    std::vector<JournalAttempt> attempts_on(const nlohmann::json& record);

    // The devices as discovery found them (an array of records): each
    // interrupted attempt on one of them whose component now reports the
    // version it was installing is closed as updated, since only its ending
    // failed to reach the journal. Returns the attempts so closed.
    std::vector<JournalAttempt> settle_from(const nlohmann::json& devices);

    // The module pairings an earlier update confirmed (serial and host);
    // none when there is no journal.
    std::vector<std::pair<std::string, std::string>> pairings();
    // An update through the pairing of USB serial `serial` with the module
    // at `host` succeeded: the journal keeps it for the next runs.
    void remember_pairing(const std::string& serial, const std::string& host);

    // Writes every write kept for later, waiting at most `wait` for a
    // database another program holds; true when none is left. The run's
    // end calls it, so a run is recorded once the database is free again.
    bool flush(std::chrono::milliseconds wait);

    // The run of `device`'s install description about to start: one
    // attempt per entry marked "update", in the run's order.
    void run_starting(const nlohmann::json& device);
    void component_started(std::size_t index);
    void component_ended(std::size_t index, ComponentOutcome outcome);
    // The device was read back: each attempt's result is what it reported
    // (`outcome` after confirm_outcomes), with the version it reported.
    void run_confirmed(const RunOutcome& outcome);
    // The run is over: the components it never started are written as skipped.
    void run_ended(const RunOutcome& outcome);
    // Discovery found `record` again: an attempt on it that waited for a
    // power cycle is updated once the device reports its target version.
    void confirm_power_cycles(const nlohmann::json& record);

    // How long one write waits for a database another program holds before
    // it is kept for later, and how long the run's end waits for it.
    static constexpr std::chrono::milliseconds kWriteWait{2000};
    static constexpr std::chrono::milliseconds kRunEndWait{30000};

private:
    struct Planned;
    using Write = std::function<void(UpdateJournal&)>;

    // Runs `read`; a failure says why (once) and closes the journal.
    template <typename Read>
    void guarded(const char* doing, Read&& read);
    // Writes `write` after every write kept before it; one refused for now
    // is kept, any other failure closes the journal.
    void write(const char* doing, Write write);
    bool flush_locked(std::chrono::milliseconds wait);
    void fail(const std::string& why);
    void tell(const std::string& what);

    mutable std::mutex m_mutex;
    std::unique_ptr<UpdateJournal> m_journal;
    std::filesystem::path m_file;
    std::string m_log_file;
    Problem m_report;
    std::string m_problem;

    struct Planned {
        JournalAttempt attempt;
        std::optional<std::int64_t> id;
        std::chrono::steady_clock::time_point start;
    };
    // Shared with the writes kept for later, which outlive a run's plan.
    std::vector<std::shared_ptr<Planned>> m_planned;
    struct Kept {
        const char* doing;
        Write write;
    };
    std::deque<Kept> m_kept;
    bool m_told_kept = false;
};

// "FPGA of Korvan Lab KL-1 (FT5KORV1A, loc:00002101): 1.0.0 -> 1.1.0,
// started 2026-12-15T23:40:01Z": what a face says of an interrupted attempt.
std::string interrupted_text(const JournalAttempt& attempt);

}  // namespace korvan::update
