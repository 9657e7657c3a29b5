// The update journal on the command line: `history`, the interrupted
// attempts told at every start, and `update --resume`, which installs the
// version of an interrupted attempt again on the same device.
#include <spdlog/spdlog.h>

#include <utility>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/stop_reasons.h"
#include "update/device_id.h"
#include "update/resume_plan.h"

namespace korvan::cli {

using nlohmann::json;

// An unreadable journal is a failure, but a readable one with no matching attempt shows an empty
// list and exits with EXIT_OK.
int Commands::history() {
    update::SessionJournal& journal = m_session.journal();
    if (!journal.usable()) {
        m_report.show(Error{ErrorCode::Failed, "The update journal cannot be read.", std::nullopt});
        return EXIT_FAILED;
    }
    std::vector<update::JournalAttempt> listed;
    for (update::JournalAttempt& attempt : journal.attempts())
        if (m_o.device.empty() || update::attempt_names(attempt, m_o.device))
            listed.push_back(std::move(attempt));
    m_report.show(HistoryListed{std::move(listed)});
    return EXIT_OK;
}

void Commands::report_interrupted() {
    for (update::JournalAttempt& attempt : m_session.journal().interrupted()) {
        SPDLOG_WARN("interrupted update found in the journal: {}",
                    update::interrupted_text(attempt));
        m_report.show(InterruptedFound{std::move(attempt)});
    }
}

// Works by rewriting m_o for each interrupted attempt and handing the device to update_one(), as
// if the user had typed that version and those components.
int Commands::resume(const json& found) {
    const std::vector<update::ResumeEntry> devices =
        update::resume_plan(m_session.journal().interrupted(), m_o.device);
    // Having nothing to resume is no failure, so a script may run this unconditionally.
    if (devices.empty()) {
        m_report.show(Message{Level::Info,
                              "Nothing to resume: the update journal has no "
                              "interrupted update" +
                                  (m_o.device.empty() ? std::string() : " on " + m_o.device) +
                                  "."});
        return EXIT_OK;
    }
    // Each round starts from this copy, so the version, components or model of one attempt cannot
    // leak into the next.
    const Options asked = m_o;
    int worst = EXIT_OK;
    for (const auto& [attempt, components] : devices) {
        // The device as it is connected now: by its serial, else its location.
        std::vector<std::size_t> named;
        // The location is tried only when the serial is empty or matched nothing, since another
        // device may by now be plugged in at that place.
        for (const std::string& id : {attempt.serial, attempt.location})
            if (named.empty() && !id.empty())
                named = update::devices_named(found, id);
        // Exactly one match is needed: with none or several, this attempt is skipped and the
        // remaining ones still run.
        if (named.size() != 1) {
            m_report.show(Error{ErrorCode::NoDevice,
                                "The device of the interrupted update (" +
                                    update::interrupted_text(attempt) +
                                    ") is not connected: connect it and run update --resume "
                                    "again.",
                                std::nullopt});
            if (worst == EXIT_OK)
                worst = EXIT_NO_DEVICE;
            continue;
        }
        const json& record = found[named.front()];
        // The same version again, whatever the device reports now.
        m_o = asked;
        // The target may equal the version the device reports, or be older than it; reinstall and
        // allow_downgrade below keep either case from stopping the run.
        m_o.version = attempt.target;
        m_o.components.assign(components.begin(), components.end());
        m_o.reinstall = true;
        m_o.allow_downgrade = true;
        // A --model from the user wins, and the journal's model is used only when the record has
        // none.
        if (m_o.model.empty() && record.value("model", json("")) == json(""))
            m_o.model = attempt.model;  // it no longer identifies itself
        SPDLOG_INFO("resuming {} on {}", attempt.target, attempt.serial);
        const int code = update_one(record, named.front());
        // EXIT_FAILED outranks the other codes, and among those the first one stays: 3, 0, 4 gives
        // 3, while 3, 1, 4 gives 1.
        if (code != EXIT_OK && (worst == EXIT_OK || code == EXIT_FAILED))
            worst = code;
    }
    m_o = asked;
    return worst;
}

}  // namespace korvan::cli
