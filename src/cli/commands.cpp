/*
 * Carries out the commands of the update program. run() loads the catalog, finds the devices and
 * passes their records on to the method for the command, and it turns the exceptions that end a
 * command early into exit codes. A device is updated in three steps that must keep their order:
 * choose() settles package, model and version, confirm() ticks components and gets consent, and
 * write() downloads and programs. Several devices either share m_session one after the other or,
 * with more than one job, each get a session of their own in update_fleet(). interrupt() decides
 * from m_fleet, m_working and m_interrupted how much a Ctrl-C may stop.
 */
#include "cli/commands.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "cli/exit_codes.h"
#include "cli/stop_reasons.h"
#include "cli/text.h"
#include "discovery/discovery.h"
#include "host/run_log.h"
#include "transfer/curl_client.h"
#include "update/component_choice.h"
#include "update/confirmation.h"
#include "update/device_id.h"
#include "update/device_log.h"
#include "update/fleet_run.h"
#include "update/module_pairing.h"
#include "update/rack_read_back.h"
#include "update/run_result.h"
#include "update/without_credentials.h"
#include "util/scope_exit.h"
#include "util/translatable.h"

namespace korvan::cli {

namespace {

using nlohmann::json;

std::string device_name(const json& record, std::size_t index) {
    return device_ref(record, index).name;
}

// What `devices` shows of a checked device record.
json listed_device(const json& record) {
    // Credentials are taken out before anything is copied. Everything below reads `device` and not
    // `record`, so that no access data reaches the listing; keep it so when adding a field.
    const json device = update::without_credentials(record);
    // The defaults are json values on purpose: value() with a plain string default throws when the
    // member has another type, while a json default takes it as it is. "connections" is present
    // even when empty, "components" only once a component has been found.
    json out = {{"model", device.value("model", json(""))}, {"connections", json::array()}};
    if (device.contains("access"))
        out["access"] = device["access"];
    // Every component the device reported: an object member with a version
    // or a revision, whatever family it belongs to.
    for (const auto& [key, value] : device.items())
        if (value.is_object() && (value.contains("fw") || value.contains("hw")))
            out["components"][key] = {{"fw", update::reported_version(device, key)},
                                      {"hw", value.value("hw", json())}};
    // Indexing a const json object with a key it lacks is undefined, hence the contains() test
    // before the subscript.
    if (device.contains("connections"))
        for (const json& c : device["connections"]) {
            // value() throws a type_error on anything but an object, so one malformed entry would
            // otherwise end the whole listing.
            if (!c.is_object())
                continue;
            out["connections"].push_back({{"id", c.value("id", json())},
                                          {"description", korvan::catalog::text_in_user_language(
                                                              c.value("description", json()))},
                                          {"status", c.value("status", json("unknown"))},
                                          {"params", c.value("params", json::object())}});
            // back() is the entry pushed just above. "access" is added only where the connection
            // carries it, so its presence in the listing means something.
            if (c.contains("access"))
                out["connections"].back()["access"] = c["access"];
        }
    return out;
}

Message warning(Text text) {
    return {Level::Warning, std::move(text)};
}

// What a Ctrl-C during programming does: the step that cannot stop finishes
// first, or the flasher stops at its next safe point; the components still
// to come are skipped, where there are any.
Text cancel_notice(const update::CancelAnswer& answer) {
    // The sentence is put together from two parts and has no full stop of its own: with 2
    // components not started it ends in "; the remaining components are skipped.", with 0 in a
    // plain ".".
    const Text now = answer.deferred ? say(update::kCancelDeferredFormat, answer.component)
                                     : say("Cancelling: the flasher stops at its next safe point");
    return now +
           (answer.not_started > 0 ? say("; the remaining components are skipped.") : as_is("."));
}

// The device's version in one word: the package's, "mixed", or "" when unknown.
std::string shown_version(const update::DeviceVersion& version) {
    // The package version alone would mislead when the components come from different packages, so
    // mixed() is asked first.
    return version.mixed() ? std::string("mixed") : version.version;
}

// The connection `id` of the checked device record; null when it has none.
json connection_of(const json& device, const std::string& id) {
    // The ids are compared as json values, so the number 3 does not match the string "3". Entries
    // that are not objects are passed over, since value() would throw on them.
    if (device.is_object() && device.contains("connections") && device["connections"].is_array())
        for (const json& c : device["connections"])
            if (c.is_object() && c.value("id", json()) == json(id))
                return c;
    // No match gives an empty object, on which the callers can use contains() and value() without
    // a further test; value() on a json null would throw.
    return json::object();
}

}  // namespace

// Called by interrupt() with m_working_mutex held, which keeps m_fleet and m_fleet_devices from
// changing during the loop. Each device that is being programmed gets a notice of its own, since
// each may be at a different step.
void Commands::interrupt_fleet() {
    m_interrupted = true;  // no device starts any more
    for (const update::FleetRun::Stop& stop : m_fleet_run.cancel()) {
        const update::CancelAnswer& answer = stop.answer;
        if (!stop.flashing)
            continue;  // a download stops; nothing was written to the device yet
        // stop.index counts the queued devices, not all those found. update_fleet() fills
        // m_fleet_devices in the same order as the sessions it hands to m_fleet_run, so the index
        // finds the right name.
        m_report.show(
            warning(as_is(m_fleet_devices.at(stop.index).name + ": ") + cancel_notice(answer)));
    }
}

// Handles a Ctrl-C by what is under way, the riskiest state first: a fleet run, then a flasher of
// the single session, then a download, and last a state where nothing is written and the process
// can simply end.
void Commands::interrupt() {
    {
        // The inner block lets go of the mutex before it is taken again further down; holding both
        // locks in one thread would deadlock.
        std::lock_guard lock(m_working_mutex);
        if (m_fleet) {
            interrupt_fleet();
            return;
        }
    }
    // The process must not end while a flasher runs. The session is only asked to stop, and
    // write() goes on to its end and reports the result. m_interrupted stays as it is here;
    // update() sets it when the device comes back with EXIT_CANCELLED.
    if (m_session.flashing()) {
        const update::CancelAnswer answer = m_session.cancel();
        m_report.show(warning(cancel_notice(answer)));
        return;
    }
    // Set before the session is cancelled below: if the download has just finished and there is
    // nothing left to cancel, write() still sees the flag before it starts the run.
    m_interrupted = true;
    // Held until the process ends, so that no download or run starts meanwhile.
    std::lock_guard lock(m_working_mutex);
    // m_working holds from the end of the questions until write() is left. In that time the
    // command ends the normal way, through the exceptions and return values of write(), and not by
    // leaving the process here.
    if (m_working) {
        m_session.cancel();  // a download under way stops; no component starts after it
        return;
    }
    // Nothing is being written: discovery, the checks and questions end at once.
    m_report.show(warning(say("Cancelled.")));
    // run() never returns on this path, so the final exit code has to be reported from here.
    m_report.show(Finished{EXIT_CANCELLED});
    SPDLOG_INFO("cancelled before anything was written; exit code {}", EXIT_CANCELLED);
    // _Exit runs no destructors and no atexit handlers, so log lines still in a buffer would be
    // lost without this flush.
    spdlog::default_logger()->flush();
    std::_Exit(EXIT_CANCELLED);
}

// Lists every device found, even after one that cannot be opened: the problem is shown beside its
// device and only changes the exit code.
int Commands::devices(const json& found) {
    // A device that is there but cannot be opened needs the user: exit 1.
    int code = EXIT_OK;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The connections are checked on a copy of the record. The reference is still made from
        // the found record and its position, as in the other commands, so that a device has the
        // same name in each of them.
        const json device = m_session.checked(found[i]);
        const DeviceRef ref = device_ref(found[i], i);
        m_report.show(DeviceListed{i, ref, listed_device(device), m_session.version_of(device)});
        if (const json problem = discovery::access_problem(device); !problem.is_null()) {
            code = EXIT_FAILED;
            m_report.show(Error{ErrorCode::DeviceNotAccessible,
                                json_utils::to<std::string>(problem.value("message", json(""))),
                                ref});
        }
    }
    return code;
}

// Settles what the session will install on one device: the package for the record, then --model
// with --hw, then --version. The session puts its questions through callbacks, which are answered
// by flags first and by the prompt second. Returning means a choice was made; every other end is
// an exception. may_ask is false while update_fleet() checks several devices at once, where a
// prompt would mix with the others.
void Commands::choose(update::UpdateSession& session, const json& record, bool may_ask) {
    update::Questions questions;
    // A connection another program holds keeps no flag from failing; it
    // leaves out only the components that use it (left_out_for_access).
    const bool held = !discovery::access_problem(record).is_null();
    // Called by the session with the list of missing connections already formatted, each on a line
    // of its own, which is why the texts below have no space after the colon.
    questions.missing_connections = [this, held, may_ask](const std::string& missing) {
        // With --components, what is missing matters only to the components
        // named: select_components refuses those that need it.
        if (m_o.ignore_missing || held || !m_o.components.empty())
            return update::Answer::Ignore;
        // Tested before may_ask: where nobody can answer, the missing flag is a final error, and
        // deferring the question to a second try would only check the connections again.
        if (!m_prompt.can_ask())
            throw NeedsFlag{say("Not all required device connections are established:{}\nUse "
                                "--ignore-missing to update what can be reached.",
                                missing),
                            ErrorCode::NeedsAnswer};
        // Caught in update_fleet(), which chooses this device once more when questions may be
        // asked.
        if (!may_ask)
            throw QuestionDeferred{};
        // Any other text, an empty line included, puts the same question again.
        for (;;) {
            const std::string answer =
                m_prompt.ask(say("Not all required device connections are established:{}\n[r]etry, "
                                 "[i]gnore or [c]ancel? ",
                                 missing)
                                 .shown());
            if (answer == "r" || answer == "retry")
                return update::Answer::Retry;
            if (answer == "i" || answer == "ignore")
                return update::Answer::Ignore;
            if (answer == "c" || answer == "cancel")
                return update::Answer::Cancel;
        }
    };
    // Busy, unplugged or not the user's: no flag helps, the user must act.
    // Only the device itself: an interface of it that cannot be opened is
    // a missing connection, which leaves out the components that use it.
    questions.not_accessible = [&record](const json& problem) -> update::Answer {
        // The problem may belong to one interface only. Only an "access" member on the record
        // itself means that the whole device is closed to us.
        if (!record.contains("access"))
            return update::Answer::Ignore;
        throw CommandFailed(ErrorCode::DeviceNotAccessible,
                            json_utils::to<std::string>(problem.value("message", json(""))));
    };
    // With --model the missing identification does not matter, because override_model() below
    // supplies the model.
    questions.unidentified = [this] {
        if (!m_o.model.empty())
            return update::Answer::Ignore;
        // Listing versions may go on with an unidentified device; only writing needs to know what
        // it is.
        if (m_o.command != "update")
            return update::Answer::Ignore;
        throw NeedsFlag{say("A device was found but its identification could not be read (not "
                            "powered up, blank, or an interrupted update).\nUse --model NAME to "
                            "update it as that catalog model."),
                        ErrorCode::NeedsAnswer};
    };
    std::string why;
    if (!session.choose(record, questions, &why)) {
        // The text is matched literally. "cancelled" becomes Cancelled and so EXIT_CANCELLED; any
        // other reason becomes an ordinary error with that reason as its message.
        if (why == "cancelled")
            throw Cancelled{};
        throw std::runtime_error(why);
    }
    // --hw is read only together with --model; without it the pairs are not even checked for their
    // form.
    if (!m_o.model.empty()) {
        std::map<std::string, std::string> hw;
        // Split at the first "=", so "main=B=2" gives the key "main" and the revision "B=2".
        // "main=" gives an empty revision, and when a key is named twice the last pair counts.
        for (const std::string& pair : m_o.hw) {
            const auto equals = pair.find('=');
            if (equals == std::string::npos)
                throw NeedsFlag{say("--hw takes KEY=REVISION, not {}", pair)};
            hw[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
        // Both reasons are mistakes on the command line, so they become NeedsFlag with the option
        // to correct in the text.
        try {
            session.override_model(m_o.model, hw);
        } catch (const update::ModelOverrideError& e) {
            if (e.reason() == update::ModelOverrideError::Reason::UnknownModel)
                throw NeedsFlag{say("--model: the catalog has no model \"{}\"", e.model())};
            throw NeedsFlag{
                say("--model {} needs the hardware revision of {}: use --hw {}=REVISION", e.model(),
                    e.key(), e.key())};
        }
    }
    // Done last, after the model is settled, and so is the list of versions offered when the one
    // asked for does not exist.
    if (!m_o.version.empty()) {
        try {
            session.select_version(m_o.version);
        } catch (const std::invalid_argument& e) {
            std::string available;
            // Each version brings its own leading space, so the message reads "(available: 1.2
            // 1.3)" and, with no version at all, "(available:)".
            for (const auto& v : session.versions())
                available += " " + v;
            throw NeedsFlag{say("--version: {} (available:{})", e.what(), available)};
        }
    }
}

// Ticks the components named by --components and then makes sure that what was asked for can be
// reached. Needs a session for which choose() has succeeded, and must run before verdict() is
// read, since the verdict depends on what is selected.
void Commands::select_components(update::UpdateSession& session) {
    const update::ComponentChoice choice =
        update::choose_components(session.rows(), m_o.components);
    // An unknown name is refused before the first select() call, so a misspelt key never leaves a
    // partly changed selection.
    if (choice.unknown) {
        std::string names;
        for (const std::string& key : choice.keys)
            names += " " + key;
        throw NeedsFlag{
            say("--components: no component \"{}\" (this package has:{})", *choice.unknown, names)};
    }
    // ticked runs parallel to the session's rows, so the position in it is also the row to select.
    for (std::size_t i = 0; i < choice.ticked.size(); ++i)
        session.select(i, choice.ticked[i]);
    // Only an update fails here; `versions` still shows the device and its rows. The rows are read
    // again after ticking, so the test sees what the session really has selected and not what was
    // asked of it.
    if (m_o.command == "update") {
        bool any = false;
        for (const update::ComponentRow& row : session.rows())
            any = any || row.selected;
        // Everything asked for needs a connection another program holds.
        if (const std::string held = left_out_for_access(session); !any && !held.empty())
            throw CommandFailed(ErrorCode::DeviceNotAccessible, held);
    }
    if (m_o.ignore_missing)
        return;
    // A named component whose connection is not there, without
    // --ignore-missing: the question the connection check left to here.
    std::string missing;
    for (const update::ComponentRow& row : session.rows()) {
        if (row.connection != "ignored" || !wanted(row.key))
            continue;
        // Looked up in the session's checked device record, whose connections tell why a row is
        // without one. An "access" member means the connection exists but cannot be opened, and
        // left_out_for_access() accounts for that case.
        const json connection = connection_of(session.device(), row.connection_id);
        if (!connection.contains("access"))
            missing += "\n- " + json_utils::to<std::string>(
                                    connection.value("description", json(row.description)));
    }
    if (!missing.empty())
        throw NeedsFlag{"Not all required device connections are established:" + missing +
                            "\nUse --ignore-missing to update what can be reached.",
                        ErrorCode::NeedsAnswer};
}

// An empty --components stands for all components, so every key is wanted then.
bool Commands::wanted(const std::string& key) const {
    return m_o.components.empty() ||
           std::find(m_o.components.begin(), m_o.components.end(), key) != m_o.components.end();
}

// Names the wanted components left out because their connection is there but cannot be opened,
// with the reason the connection gives. The result is empty when there are none, which is what the
// callers test. Two entries are joined by a space, as in "Main left out: busy Display left out:
// busy".
std::string Commands::left_out_for_access(const update::UpdateSession& session) const {
    std::string why;
    for (const update::ComponentRow& row : session.rows()) {
        if (row.connection != "ignored" || !wanted(row.key))
            continue;
        const json connection = connection_of(session.device(), row.connection_id);
        if (connection.contains("access") && connection["access"].is_object())
            why += (why.empty() ? "" : " ") + row.description + " left out: " +
                   json_utils::to<std::string>(connection["access"].value("message", json("")));
    }
    return why;
}

// Narrows the found devices to the one named by --device; without the option all of them pass.
// Several matches are a usage error, since picking one could update the wrong device. No match is
// reported here, and the empty array makes run() return EXIT_NO_DEVICE without a second message.
json Commands::named_devices(const json& found) {
    if (m_o.device.empty())
        return found;
    const std::vector<std::size_t> named = update::devices_named(found, m_o.device);
    if (named.size() > 1)
        throw NeedsFlag{say("--device {} names {} devices: use a location (loc:...) as `devices` "
                            "lists it.",
                            m_o.device, named.size()),
                        ErrorCode::Usage};
    // The device now stands at position 0, whatever its place among the found devices was, so
    // later indices count within this array.
    if (named.size() == 1)
        return json::array({found[named.front()]});
    // Lists what could have been named, one device to a line with its ids in brackets, such as
    // "Model (loc:1, 123)"; a device without ids gets no brackets.
    std::string connected;
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::string ids;
        for (const std::string& id : update::device_ids(found[i]))
            ids += (ids.empty() ? "" : ", ") + id;
        connected += "\n  " + device_name(found[i], i) + (ids.empty() ? "" : " (" + ids + ")");
    }
    m_report.show(Error{ErrorCode::NoDevice,
                        say("No device \"{}\" is connected (give a location or serial as "
                            "`devices` lists it). Connected:{}",
                            m_o.device, connected),
                        std::nullopt});
    return json::array();
}

int Commands::versions(const json& found) {
    for (std::size_t i = 0; i < found.size(); ++i) {
        // Set before anything can throw, so that run() reports an error with the right device. An
        // exception here ends the listing; the devices after it are not shown.
        m_current_device = device_ref(found[i], i);
        const host::LogDevice tag(update::log_tag(found[i], i));
        choose(m_session, found[i]);
        select_components(m_session);
        const update::DeviceVersion installed = m_session.device_version();
        m_report.show(VersionsListed{i, m_current_device, shown_version(installed),
                                     m_session.versions(), m_session.latest(),
                                     m_session.selected_version(), m_session.verdict(),
                                     m_session.rows(), installed.text, installed.local});
    }
    return EXIT_OK;
}

// Returns true when the device is to be written and false when there is nothing to do. Every other
// outcome is thrown: Cancelled for a no, NeedsFlag where a flag must answer, CommandFailed where
// no answer helps, LeftToOthers when another device has the work.
bool Commands::confirm(update::UpdateSession& session, const DeviceRef& device) {
    using Action = update::Confirmation::Action;
    using Topic = update::Confirmation::Topic;
    select_components(session);
    {
        // Nothing asked for is reached through this device: another device
        // of the run has it.
        bool selected = false;
        // With only a network module's component asked for, the USB device that reaches it through
        // another device has no selected row but one marked kElsewhere. This must not count as
        // "nothing selected", which would be an error.
        bool elsewhere = false;
        for (const update::ComponentRow& row : session.rows()) {
            selected = selected || row.selected;
            elsewhere = elsewhere || (row.connection == update::kElsewhere && wanted(row.key));
        }
        if (!selected && elsewhere) {
            SPDLOG_INFO("{}: every component asked for is another device's", device.name);
            throw LeftToOthers{};
        }
    }
    // Read after select_components(), because unticking components can change the verdict.
    const update::Verdict verdict = session.verdict();
    // --yes answers both the plain question and a warning, but not a downgrade or a reinstall;
    // each of those needs its own flag, so a script with --yes alone does not install an older
    // version.
    update::Consent consent;
    consent.update = m_o.yes;
    consent.warning = m_o.yes;
    consent.downgrade = m_o.allow_downgrade;
    consent.reinstall = m_o.reinstall;
    const update::Confirmation confirmation =
        update::confirmation_for(verdict, consent, m_prompt.can_ask());
    const std::string& version = session.selected_version();
    switch (confirmation.action) {
        case Action::Proceed:
            return true;
        case Action::NothingToDo:
            // Not up to date while a component asked for could not be reached.
            if (const std::string held = left_out_for_access(session); !held.empty())
                throw CommandFailed(ErrorCode::DeviceNotAccessible, held);
            return false;
        case Action::Refuse:
            // The full stop is added after the translation, because the sentence is looked up
            // without it; with it the lookup would find nothing.
            if (confirmation.topic == Topic::NothingSelected)
                // The verdict's sentence, which the catalog translates whole.
                throw CommandFailed(ErrorCode::Failed,
                                    Text(verdict.text + ".", tr(verdict.text.c_str()) + "."));
            throw CommandFailed(ErrorCode::NoFirmware,
                                say("No firmware available for this device"));
        case Action::NeedsAnswer:
            // The verdict fills the first placeholder and the version the second, as in
            // "<verdict>. Use --allow-downgrade to install 2.1."
            if (confirmation.topic == Topic::Downgrade)
                throw NeedsFlag{say(N_("{}. Use --allow-downgrade to install {}."),
                                    Text(verdict.text, tr(verdict.text.c_str())).shown(), version),
                                ErrorCode::NeedsAnswer};
            // Only a warning needs its reason in front. For the plain question the text is just
            // the hint about --yes.
            throw NeedsFlag{(confirmation.topic == Topic::Warning
                                 ? Text(verdict.text + ". ", tr(verdict.text.c_str()) + ". ")
                                 : Text()) +
                                say("Use --yes to update without a question."),
                            ErrorCode::NeedsAnswer};
        case Action::Ask:
            // The plain question names device and version; for the other topics the verdict itself
            // is the question, so the user sees what is being agreed to. A no is thrown as
            // Cancelled, which also keeps the remaining devices of a run from starting.
            if (!m_prompt.ask_yes_no(
                    confirmation.topic == Topic::Update
                        ? say("Update {} to {}?", device.name, version).shown()
                        : say("{}. Do you want to continue anyway?", tr(verdict.text.c_str()))
                              .shown()))
                throw Cancelled{};
            return true;
    }
    return true;
}

// Updates one device through the shared m_session and returns its exit code. m_from and
// m_up_to_date are left behind for the caller's summary, so both are reset first: otherwise a
// device that fails in choose() would show the values of the one before it.
int Commands::update_one(const json& record, std::size_t index) {
    m_current_device = device_ref(record, index);
    const host::LogDevice tag(update::log_tag(record, index));
    m_up_to_date = false;
    m_from.clear();
    choose(m_session, record);
    // Taken before write(), after which the session may report the new version.
    m_from = shown_version(m_session.device_version());
    if (!confirm(m_session, m_current_device)) {
        // The device is not touched: no download, no flasher opened.
        m_up_to_date = true;
        SPDLOG_INFO("{} already has {}: nothing to do", m_current_device.name,
                    m_session.selected_version());
        m_report.show(UpdateResult{m_current_device,
                                   update::RunResult::UpToDate,
                                   m_session.selected_version(),
                                   "",
                                   update::RunOutcome(),
                                   m_session.missing_components(),
                                   m_session.device_version(),
                                   {},
                                   update::left_behind_keys(m_session.rows())});
        return exit_code_of(update::RunResult::UpToDate);
    }
    {
        // Set only after the last question. Until here interrupt() may end the process at once;
        // from here on it only cancels the session.
        std::lock_guard lock(m_working_mutex);
        m_working = true;
    }
    // Also runs when write() throws. If m_working stayed set, a Ctrl-C at the next device's
    // question would no longer end the program.
    const util::ScopeExit not_working([this] {
        std::lock_guard lock(m_working_mutex);
        m_working = false;
    });
    return write(m_session, m_current_device, true);
}

// Downloads the selected components, programs them and reports the result. `alone` is false for a
// device of a fleet run: its warnings carry the device name, and the power-off warning is left to
// update_fleet(), which gives it once for all devices.
int Commands::write(update::UpdateSession& session, const DeviceRef& device, bool alone) {
    update::Events events;
    events.download = [this, &device](const DownloadJob::Snapshot& now) {
        m_report.show(DownloadProgress{device, now});
    };
    int ready = 0;
    try {
        ready = session.download(events);
    } catch (const TransferCancelled&) {
        // Passed on unchanged, so that run() and update_fleet() can tell a cancelled transfer from
        // a failed one; the handler below turns errors into DownloadFailed.
        throw;
    } catch (const std::runtime_error& e) {
        throw CommandFailed(ErrorCode::DownloadFailed, e.what());
    }
    if (ready == 0)
        throw NeedsFlag{say("--components: no component selected")};
    // Catches a Ctrl-C that came just as the download ended. This is the last point where stopping
    // leaves the device untouched.
    if (m_interrupted)
        throw Cancelled{};
    // The components running now, by index: several when the model lets
    // them run at the same time.
    std::map<std::size_t, RunComponent> running;
    // The keys of the selected components, in the order of the run's indices.
    std::vector<std::string> keys;
    // The run counts selected components only. With rows A, B and C and B not selected, keys is
    // {A, C}, so run index 1 is C and not B.
    for (const update::ComponentRow& row : session.rows())
        if (row.selected)
            keys.push_back(row.key);
    // An index past the end of keys gives an empty key instead of reading out of range; the
    // description is still shown.
    events.component_started = [&](std::size_t index, const std::string& description) {
        running[index] = {index < keys.size() ? keys[index] : std::string(), description};
        m_report.show(ComponentStarted{device, running[index]});
    };
    events.progress = [&](std::size_t index, const update::ProgressRecord& report) {
        m_report.show(ComponentProgress{device, running[index], report});
    };
    events.component_ended = [&](std::size_t index, update::ComponentOutcome outcome) {
        // Reported before the entry is erased, as the message is built from it.
        m_report.show(ComponentEnded{device, running[index], outcome});
        running.erase(index);
    };
    events.warning = [&](std::size_t, const std::string& text) {
        m_report.show(warning(alone ? text : device.name + ": " + text));
    };
    if (alone)
        m_report.show(warning(
            say("Do not disconnect or power off the device until the update is complete.")));
    std::string error;
    // run_result() describes the run just made, so it is read only after run() has returned.
    update::RunOutcome outcome = session.run(events, &error);
    update::RunResult result = session.run_result();
    // A component asked for and left out because its connection is held is
    // not updated: the run has not done what was asked.
    if (const std::string held = left_out_for_access(session);
        !held.empty() && result == update::RunResult::Updated) {
        // Only an Updated result is turned into Failed. A run that already failed or was cancelled
        // keeps its own result and error, which say more than the component left out.
        SPDLOG_WARN("{}", held);
        result = update::RunResult::Failed;
        error = held;
    }
    SPDLOG_INFO("versions after the run: {}", update::versions_after_run(session.rows(), outcome));
    // outcome and keys are moved out at their last use: the log line above has read the outcome,
    // and the event callbacks that refer to keys are no longer called.
    m_report.show(UpdateResult{device, result, session.selected_version(), error,
                               std::move(outcome), session.missing_components(),
                               session.device_version(), std::move(keys),
                               update::left_behind_keys(session.rows())});
    return exit_code_of(result);
}

// Updates several devices at the same time, in four steps: check all connections in parallel, ask
// the questions one device at a time, write the confirmed devices in parallel, then show one
// summary. The results are kept per device in `devices`, and a device's failure does not stop the
// others.
int Commands::update_fleet(const json& found) {
    using Clock = std::chrono::steady_clock;
    struct Device {
        DeviceRef ref;
        std::unique_ptr<update::UpdateSession> session;
        bool ready = false;  // chosen and confirmed: to be written
        RackSummary::Row row;
        std::string log_tag;          // names it on each of its log lines
        bool module_only = false;     // a network module updated as a device of its own
        bool left_to_others = false;  // every component asked for is another device's
    };
    // Sized once and never resized: the queue below keeps pointers to the elements.
    std::vector<Device> devices(found.size());
    // Each device's failure is its own: said with the device, kept for the summary.
    auto ended = [this](Device& device, int code, std::string reason, std::optional<Error> error) {
        device.row.exit_code = code;
        device.row.error = std::move(reason);
        if (error)
            m_report.show(*error);
    };
    // Runs a piece of work for one device and turns whatever it throws into that device's row, so
    // no ordinary failure leaves the loop or a worker. The handler for std::exception comes last,
    // as it would otherwise take the more specific ones.
    auto guarded = [&](Device& device, const std::function<void()>& work) {
        const host::LogDevice tag(device.log_tag);
        try {
            work();
        } catch (const Cancelled&) {
            ended(device, EXIT_CANCELLED, "cancelled", std::nullopt);
        } catch (const LeftToOthers&) {
            // Not a device of this run: nothing asked for is its.
            ended(device, EXIT_OK, "", std::nullopt);
            // Keeps the device out of the summary altogether; its EXIT_OK has no effect on the
            // exit code.
            device.left_to_others = true;
        } catch (const TransferCancelled&) {
            ended(device, EXIT_CANCELLED, "cancelled", std::nullopt);
        } catch (const NeedsFlag& e) {
            ended(device, EXIT_USAGE, e.message, Error{e.code, e.message, device.ref});
        } catch (const CommandFailed& e) {
            ended(device, EXIT_FAILED, e.what(), Error{e.code(), e.text(), device.ref});
        } catch (const std::exception& e) {
            ended(device, EXIT_FAILED, e.what(), Error{ErrorCode::Failed, e.what(), device.ref});
        }
    };
    // The devices' connections are checked all at once (a Dante module's
    // login alone takes a while), each choice kept with what it threw; a
    // question waits for the loop below.
    std::vector<std::exception_ptr> chosen(found.size());
    // char and not bool: std::vector<bool> packs its elements into shared words, and workers
    // writing neighbouring entries would race. Here each worker touches only its own element.
    std::vector<char> choice_made(found.size(), 0);
    // The sessions are all made before the workers start, so m_session is not used from several
    // threads for it.
    for (std::size_t i = 0; i < found.size(); ++i) {
        devices[i].log_tag = update::log_tag(found[i], i);
        const host::LogDevice tag(devices[i].log_tag);
        devices[i].session = m_session.for_another_device();
    }
    update::for_each_at_once(found.size(), m_o.jobs, [&](std::size_t i) {
        const host::LogDevice tag(devices[i].log_tag);
        try {
            choose(*devices[i].session, found[i], false);
            // Together with `chosen` this gives three states: 1 without an exception is a finished
            // choice, 1 with one is a failed choice, and 0 is a question still to be asked.
            choice_made[i] = 1;
        } catch (const QuestionDeferred&) {
            // Chosen again below, where the question can be asked.
        } catch (...) {
            // Kept and not reported here, so that the errors appear in the order of the devices
            // and not in the order the workers end.
            chosen[i] = std::current_exception();
            choice_made[i] = 1;
        }
    });
    // Every question first, one device after the other, while nothing is
    // written: then the devices are written without a question.
    for (std::size_t i = 0; i < found.size(); ++i) {
        Device& device = devices[i];
        device.ref = device_ref(found[i], i);
        device.log_tag = update::log_tag(found[i], i);
        device.row = summary_row(found[i], i);
        device.module_only = update::module_only(found[i]);
        // Holds until something else is known. A confirmed device gets its real code from write(),
        // or from the callback for devices not started.
        device.row.exit_code = EXIT_FAILED;
        if (m_interrupted) {
            // A question answered no: the rest of the rack waits for the user.
            ended(device, EXIT_CANCELLED, "not started: cancelled", std::nullopt);
            continue;
        }
        const host::LogDevice tag(device.log_tag);
        const Clock::time_point start = Clock::now();
        guarded(device, [&] {
            m_current_device = device.ref;
            // Thrown again inside guarded(), so an error from the parallel check is reported
            // exactly like one from this loop.
            if (chosen[i])
                std::rethrow_exception(chosen[i]);
            if (!choice_made[i])
                choose(*device.session, found[i]);
            // Noted before confirm(), so the summary shows both versions even for a device that is
            // refused or cancelled there.
            device.row.from = shown_version(device.session->device_version());
            device.row.to = device.session->selected_version();
            if (!confirm(*device.session, device.ref)) {
                SPDLOG_INFO("{} already has {}: nothing to do", device.ref.name,
                            device.session->selected_version());
                m_report.show(UpdateResult{device.ref,
                                           update::RunResult::UpToDate,
                                           device.session->selected_version(),
                                           "",
                                           update::RunOutcome(),
                                           device.session->missing_components(),
                                           device.session->device_version(),
                                           {},
                                           update::left_behind_keys(device.session->rows())});
                // Leaving here keeps `ready` false, so the device is not queued.
                device.row.exit_code = EXIT_OK;
                device.row.up_to_date = true;
                return;
            }
            device.ready = true;
        });
        // Counts the questions, with the time the user takes to answer, but not the parallel check
        // before them. The time for writing is added later; waiting in the queue is not counted.
        device.row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A no stops the whole run: the devices after this one are marked as not started at the
        // top of the loop.
        if (device.row.exit_code == EXIT_CANCELLED)
            m_interrupted = true;
    }
    // An empty reference makes current_device() return nothing, so a later error is not put down
    // to the device that was asked about last.
    m_current_device = DeviceRef{};

    std::vector<Device*> queue;
    std::vector<DeviceRef> shown;
    for (Device& device : devices)
        if (device.ready) {
            // queue and shown grow together, so one index means the same device in both, and also
            // in the sessions and m_fleet_devices made from them.
            queue.push_back(&device);
            shown.push_back(device.ref);
        }
    if (!queue.empty()) {
        {
            // The flag and the names change under one lock, so interrupt_fleet() never finds the
            // flag set with an older list of names.
            std::lock_guard lock(m_working_mutex);
            m_fleet = true;
            m_fleet_devices = shown;
        }
        m_report.show(warning(
            say("Do not disconnect or power off the devices until the update is complete.")));
        m_report.show(FleetStarted{shown});
        std::vector<update::UpdateSession*> sessions;
        // A module updated as a device of its own is read back through the
        // USB devices of its model once every USB device of the run is done;
        // those come first in the queue (discovery lists modules last), so
        // none waits for a device that cannot start.
        std::size_t usb_queued = 0;
        // With three USB devices and one module queued this gives 3, and usb_ended() must then be
        // called three times, once for each of them, however they end.
        for (Device* device : queue)
            if (!device->module_only)
                ++usb_queued;
        const auto rack_read_back =
            std::make_shared<update::RackReadBack>(found, usb_queued, m_session.identifier());
        for (Device* device : queue) {
            // All sessions share one read-back object, and it has to be in place before run()
            // starts the first of them.
            device->session->set_rack_read_back(rack_read_back);
            sessions.push_back(device->session.get());
        }
        // A question answered no: the rest of the rack waits for the user.
        if (m_interrupted)
            m_fleet_run.cancel();
        // The first callback writes queue[k]; the second takes a device that was cancelled before
        // it could start. Both account for usb_ended(), since the modules' read-back counts on
        // every queued USB device.
        m_fleet_run.run(
            sessions, m_o.jobs,
            [&](std::size_t k) {
                Device& device = *queue[k];
                // Declared first, so it runs last, after the result is recorded, and also when the
                // device failed. A missed call would leave the count short for the modules.
                const util::ScopeExit done([&] {
                    if (!device.module_only)
                        rack_read_back->usb_ended();
                });
                const Clock::time_point start = Clock::now();
                // The assignment takes place only when write() returns; when it throws, guarded()
                // sets the code through ended().
                guarded(device,
                        [&] { device.row.exit_code = write(*device.session, device.ref, false); });
                device.row.seconds += std::chrono::duration<double>(Clock::now() - start).count();
            },
            [&](std::size_t k) {
                if (!queue[k]->module_only)
                    rack_read_back->usb_ended();
                ended(*queue[k], EXIT_CANCELLED, "not started: cancelled", std::nullopt);
            });
        m_report.show(FleetEnded{});
        std::lock_guard lock(m_working_mutex);
        // From here on a Ctrl-C is again handled as outside a fleet run, and ends the program at
        // once when nothing is being written.
        m_fleet = false;
    }

    int worst = EXIT_OK;
    RackSummary summary;
    for (Device& device : devices) {
        if (device.left_to_others)
            continue;
        const int code = device.row.exit_code;
        // The first code other than OK is kept, unless a later one is EXIT_FAILED, which wins over
        // all. OK, USAGE, CANCELLED gives USAGE; CANCELLED, FAILED, USAGE gives FAILED.
        if (code != EXIT_OK && (worst == EXIT_OK || code == EXIT_FAILED))
            worst = code;
        summary.devices.push_back(device.row);
    }
    m_report.show(summary);
    return worst;
}

// Decides how the found devices are updated: one picked by the user, the only one there is, all at
// once with more than one job, or one after the other. run() has already dealt with an empty list.
// A single device gets no summary, and its exceptions go straight to run().
int Commands::update(const json& found) {
    if (found.size() > 1 && !m_o.all) {
        if (!m_prompt.can_ask())
            throw NeedsFlag{say("{} devices found. Use --all to update every one of them, or "
                                "--device ID to update one (its location or serial, as "
                                "`devices` lists it).",
                                found.size()),
                            ErrorCode::NeedsAnswer};
        std::string list;
        for (std::size_t i = 0; i < found.size(); ++i)
            list += std::to_string(i + 1) + ". " + device_name(found[i], i) + "\n";
        const std::string answer =
            m_prompt.ask(list + say("Which device (1-{})? ", found.size()).shown());
        std::size_t chosen = 0;
        // An answer that is no number leaves chosen at 0, which the range check takes as a cancel.
        // stoul reads leading digits only, so "2x" picks the second device, and "-1" wraps to a
        // huge value that is out of range.
        try {
            chosen = std::stoul(answer);
        } catch (const std::exception&) {
        }
        if (chosen < 1 || chosen > found.size())
            throw Cancelled{};
        // The list counts from 1 and the array from 0: the answer "2" updates found[1].
        return update_one(found[chosen - 1], chosen - 1);
    }
    if (found.size() == 1)
        return update_one(found[0], 0);
    if (m_o.jobs > 1)
        return update_fleet(found);
    // One device after the other: every USB device has ended before the
    // modules updated as devices of their own (listed last) are read back.
    m_session.set_rack_read_back(
        std::make_shared<update::RackReadBack>(found, 0, m_session.identifier()));
    int worst = EXIT_OK;
    RackSummary summary;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The preset code is what the handlers for CommandFailed and std::exception rely on; they
        // set only the reason.
        int code = EXIT_FAILED;
        std::string reason;
        m_up_to_date = false;
        const DeviceRef device = device_ref(found[i], i);
        const auto start = std::chrono::steady_clock::now();
        std::string from;
        std::string to;
        bool left_to_others = false;
        if (m_interrupted) {
            code = EXIT_CANCELLED;
            reason = "not started: cancelled";
        } else {
            // Caught for each device, so that one that fails does not keep the next from its turn.
            try {
                code = update_one(found[i], i);
            } catch (const Cancelled&) {
                code = EXIT_CANCELLED;
            } catch (const LeftToOthers&) {
                code = EXIT_OK;
                left_to_others = true;
            } catch (const NeedsFlag& e) {
                code = EXIT_USAGE;
                reason = e.message;
                m_report.show(Error{e.code, e.message, device});
            } catch (const CommandFailed& e) {
                reason = e.what();
                m_report.show(Error{e.code(), e.text(), device});
            } catch (const std::exception& e) {
                reason = e.what();
                m_report.show(Error{ErrorCode::Failed, e.what(), device});
            }
            if (code == EXIT_CANCELLED)
                m_interrupted = true;  // the rest of the rack waits for the user
            from = m_from;
            to = m_session.selected_version();
        }
        if (left_to_others)
            continue;  // not a device of this run: nothing asked for is its
        RackSummary::Row row = summary_row(found[i], i);
        row.exit_code = code;
        row.error = reason;
        // Both are needed: m_up_to_date says that nothing was written, and the code says that the
        // device ended well.
        row.up_to_date = code == EXIT_OK && m_up_to_date;
        row.from = from;
        row.to = to;
        row.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        summary.devices.push_back(std::move(row));
        // The same ranking as in update_fleet(): EXIT_FAILED wins, otherwise the first code that
        // is not OK stays.
        if (code != EXIT_OK && (worst == EXIT_OK || code == EXIT_FAILED))
            worst = code;
    }
    m_report.show(summary);
    return worst;
}

// The entry point of every command. Each stage relies on the one before: the catalog is needed to
// identify devices, and devices must be found before any command can act on them.
int Commands::run() {
    try {
        // Handled before the catalog is loaded and any device is looked for, as it needs neither.
        if (m_o.command == "history")
            return history();
        report_interrupted();
        if (!m_o.rack.empty()) {
            // Read before anything else: a file that cannot be used ends the
            // run before any device is touched.
            try {
                m_session.set_rack(update::read_rack_file(m_o.rack));
            } catch (const update::RackFileError& e) {
                throw NeedsFlag{say("--rack: {}", e.what()), ErrorCode::Usage};
            }
        }
        m_report.show(Stage{Stage::Kind::Catalog});
        const update::CatalogReport catalog = m_session.load_catalog();
        m_report.show(CatalogLoaded{catalog});
        // Without a model no device can be identified: the catalog is at fault, not the device.
        if (!catalog.models_left())
            return EXIT_FAILED;
        // A component that cannot be updated is the catalog's fault: no
        // update runs with it, so nothing is programmed.
        if (m_o.command == "update" && !catalog.usable())
            return EXIT_FAILED;
        // `devices` and `versions` get this far even when the catalog has components that cannot
        // be updated; only `update` has been turned away.
        m_report.show(Stage{Stage::Kind::Discovery});
        json found = m_session.find_devices();
        show_pairing_notes();
        if (found.empty()) {
            m_report.show(NoDevice{});
            return EXIT_NO_DEVICE;
        }
        // `devices` and a resumed update take all the devices found; --device narrows the list
        // only for what comes after them.
        if (m_o.command == "devices")
            return devices(found);
        if (m_o.command == "update" && m_o.resume)
            return resume(found);
        found = named_devices(found);
        if (found.empty())
            return EXIT_NO_DEVICE;
        if (m_o.command == "versions")
            return versions(found);
        return update(found);
    } catch (const NeedsFlag& e) {
        // The device is named only if one was being handled; an error before the first device,
        // such as a bad --rack file, is shown without one.
        m_report.show(Error{e.code, e.message, current_device()});
        return EXIT_USAGE;
    } catch (const CommandFailed& e) {
        m_report.show(Error{e.code(), e.text(), current_device()});
        return EXIT_FAILED;
    } catch (const Cancelled&) {
        m_report.show(warning(say("Cancelled.")));
        return EXIT_CANCELLED;
    } catch (const LeftToOthers&) {
        m_report.show(Message{Level::Info, say("Nothing to do: the components asked for are "
                                               "updated through another device.")});
        return EXIT_OK;
    } catch (const TransferCancelled&) {
        m_report.show(warning(say("Cancelled.")));
        return EXIT_CANCELLED;
    } catch (const std::exception& e) {
        // Must stay the last handler, since it takes every standard exception that the ones above
        // do not name.
        m_report.show(Error{ErrorCode::Failed, e.what(), current_device()});
        return EXIT_FAILED;
    }
}

// Fills the part of a summary row that is known from the record alone. Exit code, versions and
// time are added by update() and update_fleet(), which share this so that their summaries name
// devices alike.
RackSummary::Row Commands::summary_row(const json& record, std::size_t index) {
    RackSummary::Row row;
    row.device = device_ref(record, index);
    if (update::module_only(record)) {
        row.module_only = update::paired_host(record);
        // A fully qualified host name ends in a dot: "amp.local." is shown as "amp.local". The
        // test for empty comes first because back() on an empty string is undefined.
        while (!row.module_only.empty() && row.module_only.back() == '.')
            row.module_only.pop_back();
    }
    return row;
}

void Commands::show_pairing_notes() {
    // Pairings that could not be used are only warned about; the devices are still updated,
    // without them.
    for (const update::PairingNote& note : m_session.pairing_notes()) {
        switch (note.kind) {
            case update::PairingNote::Kind::UnknownSerial:
                m_report.show(warning(say(
                    "--rack: no USB device with serial {} is connected; its pairing is not used.",
                    note.name)));
                break;
            case update::PairingNote::Kind::UnknownHost:
                m_report.show(warning(say(
                    "--rack: no network module {} answered; its pairing is not used.", note.name)));
                break;
            case update::PairingNote::Kind::OwnDevice:
                break;  // the summary says so, beside the device's result
        }
    }
}

std::optional<DeviceRef> Commands::current_device() const {
    // An empty id means that no device is being handled, either because none has been reached yet
    // or because update_fleet() has cleared the reference.
    if (m_current_device.id.empty())
        return std::nullopt;
    return m_current_device;
}

}  // namespace korvan::cli
