#include "update/session_journal.h"

#include <spdlog/spdlog.h>

#include "catalog/json_utils.h"
#include "catalog/version.h"
#include "update/component_row.h"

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

// The strongest digest the catalog gives for the entry's file.
std::string digest_of(const json& entry) {
    for (const char* kind : {"sha256", "md5"})
        if (entry.contains(kind) && entry[kind].is_string())
            return std::string(kind) + ":" + entry[kind].get<std::string>();
    return {};
}

}  // namespace

void SessionJournal::open(const std::filesystem::path& file, std::string log_file,
                          Problem problem) {
    std::lock_guard lock(m_mutex);
    m_file = file;
    m_log_file = std::move(log_file);
    m_report = std::move(problem);
    try {
        m_journal = std::make_unique<UpdateJournal>(file);
        SPDLOG_INFO("update journal {}", file.string());
    } catch (const std::exception& e) {
        fail(std::string("the update journal ") + file.string() +
             " cannot be used, so this run is not recorded: " + e.what());
    }
}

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

void SessionJournal::fail(const std::string& why) {
    m_journal.reset();
    if (!m_problem.empty())
        return;
    m_problem = why;
    SPDLOG_WARN("{}", why);
    if (m_report)
        m_report(why);
}

template <typename Write>
void SessionJournal::guarded(const char* doing, Write&& write) {
    if (!m_journal)
        return;
    try {
        write(*m_journal);
    } catch (const std::exception& e) {
        fail(std::string("the update journal cannot be written (") + doing +
             "), so the rest of this run is not recorded: " + e.what());
    }
}

std::vector<JournalAttempt> SessionJournal::interrupted() {
    std::lock_guard lock(m_mutex);
    std::vector<JournalAttempt> found;
    guarded("reading", [&](UpdateJournal& journal) { found = journal.interrupted(); });
    return found;
}

std::vector<JournalAttempt> SessionJournal::attempts() {
    std::lock_guard lock(m_mutex);
    std::vector<JournalAttempt> found;
    guarded("reading", [&](UpdateJournal& journal) { found = journal.attempts(); });
    return found;
}

namespace {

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
    if (!device.is_object() || !device.contains("install"))
        return;
    const json& components = device["install"].value("components", json::object());
    if (!components.is_object())
        return;
    // The order of the run: component keys in order, the entries of each in order.
    for (const auto& [key, list] : components.items()) {
        if (!list.is_array())
            continue;
        for (const json& entry : list) {
            if (!entry.is_object() || !entry.value("update", false))
                continue;
            Planned planned;
            JournalAttempt& a = planned.attempt;
            a.model = who.model;
            a.serial = who.serial;
            a.location = who.location;
            a.component = key;
            a.description = json_utils::to<std::string>(entry.value("description", json("")));
            a.installed = reported_version(device, key);
            a.target = json_utils::to<std::string>(entry.value("version", json("")));
            a.digest = digest_of(entry);
            a.log_file = m_log_file;
            m_planned.push_back(std::move(planned));
        }
    }
}

void SessionJournal::component_started(std::size_t index) {
    std::lock_guard lock(m_mutex);
    if (index >= m_planned.size())
        return;
    Planned& planned = m_planned[index];
    planned.start = std::chrono::steady_clock::now();
    guarded("the start of an attempt",
            [&](UpdateJournal& journal) { planned.id = journal.begin(planned.attempt); });
}

void SessionJournal::component_ended(std::size_t index, ComponentOutcome outcome) {
    std::lock_guard lock(m_mutex);
    if (index >= m_planned.size() || !m_planned[index].id)
        return;
    Planned& planned = m_planned[index];
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - planned.start);
    guarded("the end of an attempt", [&](UpdateJournal& journal) {
        journal.end(*planned.id, result_of(outcome), duration.count());
    });
    planned.attempt.result = result_of(outcome);
}

void SessionJournal::run_confirmed(const RunOutcome& outcome) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_planned.size() && i < outcome.size(); ++i) {
        Planned& planned = m_planned[i];
        if (!planned.id)
            continue;
        const std::string result = result_of(outcome.outcome(i));
        guarded("the version read back", [&](UpdateJournal& journal) {
            journal.confirm(*planned.id, result, outcome.reported(i));
        });
        planned.attempt.result = result;
        planned.attempt.reported = outcome.reported(i);
    }
}

void SessionJournal::confirm_power_cycles(const json& record) {
    std::vector<JournalAttempt> waiting = attempts_on(record);
    std::erase_if(waiting, [](const JournalAttempt& a) { return a.result != "power-cycle"; });
    std::lock_guard lock(m_mutex);
    for (const JournalAttempt& attempt : waiting) {
        const std::string reported = reported_version(record, attempt.component);
        if (reported.empty() || version_compare(reported, attempt.target) != 0)
            continue;
        SPDLOG_INFO("{} reports {} after the power cycle: updated", attempt.description, reported);
        guarded("a power cycle confirmed",
                [&](UpdateJournal& journal) { journal.confirm(attempt.id, "updated", reported); });
    }
}

void SessionJournal::run_ended(const RunOutcome& outcome) {
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_planned.size() && i < outcome.size(); ++i) {
        if (m_planned[i].id || outcome.outcome(i) != ComponentOutcome::Skipped)
            continue;
        JournalAttempt attempt = m_planned[i].attempt;
        attempt.result = "skipped";
        guarded("a skipped component", [&](UpdateJournal& journal) { journal.record(attempt); });
    }
    m_planned.clear();
}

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
