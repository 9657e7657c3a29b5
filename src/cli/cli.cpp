/*
 * Carries out one command-line run, from the arguments to the exit code. The free function run()
 * prepares the process (options, a private copy of standard output, blocked signals, log, trusted
 * keys) and then lets a Runner load the catalog, find the devices and list or update them. Steps
 * that cannot go on throw, and Runner::run() or the loop over several devices turns the exception
 * into an exit code. A second thread waits for Ctrl-C and calls Runner::interrupt(), which shares
 * the session and two atomic flags with the main thread; a mutex decides whether it may end the
 * process at once.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "catalog/builtin_keys.h"
#include "catalog/catalog_source.h"
#include "catalog/document_trust.h"
#include "catalog/json_utils.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "host/run_log.h"
#include "host/user_folders.h"
#include "discovery/discovery.h"
#include "ftdi/backend_reports.h"
#include "transfer/curl_client.h"
#include "update/update_session.h"

namespace korvan::cli {

namespace {

using nlohmann::json;
using update::UpdateSession;

// Shown when Ctrl-C arrives during flashing and the session refuses to cancel.
const char* const kNotNow =
    "The device is being programmed and this step cannot be stopped safely: stopping now could "
    "leave it unusable. The update goes on; it can be cancelled once the flasher allows it.";

// A needed answer that no flag gave, with no terminal to ask on.
struct NeedsFlag {
    std::string message;
};
// Thrown when the user declines, input ends or a Ctrl-C is noticed. It does not derive from
// std::exception, so the handlers for real errors do not catch it.
struct Cancelled {};

// Builds the name used in lists, questions and results. A model "X1" with location "1-2" gives "X1
// at 1-2"; without a location the one-based position tells equal models apart, so index 0 gives
// "X1 #1".
std::string device_name(const json& record, std::size_t index) {
    const std::string model = json_utils::to<std::string>(record.value("model", json("")));
    std::string location;
    if (record.contains("connections"))
        for (const json& c : record["connections"])
            if (c.is_object() && c.contains("params") && c["params"].contains("location")) {
                // The first connection that has a location names the device.
                location = json_utils::to<std::string>(c["params"]["location"]);
                break;
            }
    // Without a model, the name tells a device that answered without identifying itself from one
    // that could not be opened.
    const bool reachable = !record.contains("access");
    return (!model.empty() ? model
            : reachable    ? std::string("(unidentified device)")
                           : std::string("(device not accessible)")) +
           (location.empty() ? "" : " at " + location) +
           (location.empty() ? " #" + std::to_string(index + 1) : "");
}

// One run of the program: the options, where it writes, the session and Ctrl-C.
class Runner {
public:
    // The members are initialised in the order of their declaration: m_o comes first, and the
    // later ones read m_o because the options parameter has been moved from.
    Runner(Options options, std::FILE* out, const std::string& catalog,
           std::shared_ptr<catalog_trust::DocumentTrust> trust)
        : m_o(std::move(options)),
          m_terminal(isatty(STDIN_FILENO) && isatty(fileno(out))),
          m_report(out,
                   m_o.json ? Style::Json : (isatty(fileno(out)) ? Style::Bars : Style::Lines)),
          m_session(catalog, host::ensure_user_folder(host::UserFolder::cache)) {
        // Set here so that the trust is in place before run() loads the catalog.
        m_session.set_document_trust(std::move(trust));
    }

    int run();
    // Ctrl-C (on the signal thread).
    void interrupt();

private:
    int devices(const json& found);
    int versions(const json& found);
    int update(const json& found);
    int update_one(const json& record, std::size_t index);
    // Makes `record` the session's device and applies --model, --hw and --version. It returns true
    // or throws, so callers need not test the result.
    bool choose(const json& record);
    // Selects the components --components names (all by default), never one
    // whose connection was ignored.
    void select_components();
    // Returns only when the update may go ahead; a refusal or a missing flag leaves by an
    // exception.
    void confirm();
    bool ask_yes_no(const std::string& question);
    std::string ask(const std::string& question);
    json device_json(const json& record);

    Options m_o;
    // Questions need both ends: with either the input or the output redirected, a missing answer
    // becomes NeedsFlag instead of a prompt nobody sees.
    bool m_terminal;
    Reporter m_report;
    UpdateSession m_session;
    // Set at the start of update_one(), before the questions and callbacks that quote it.
    std::string m_current_device;
    // Set by the signal thread, and by update() when one device ends as cancelled; it keeps
    // further devices from starting.
    std::atomic<bool> m_interrupted{false};
    // From the download to the end of the run: Ctrl-C goes through the session.
    std::atomic<bool> m_working{false};
    // Guards the change of m_working against the decision in interrupt(), so that work cannot
    // begin between its test and the end of the process.
    std::mutex m_working_mutex;
    std::mutex m_print;
};

std::string Runner::ask(const std::string& question) {
    {
        // The prompt goes to standard error, which keeps the output stream free for results, JSON
        // above all.
        std::lock_guard lock(m_print);
        std::cerr << question << std::flush;
    }
    std::string answer;
    // End of input counts as cancelling; otherwise the question loop in choose() would ask forever
    // on a closed input.
    if (!std::getline(std::cin, answer))
        throw Cancelled{};
    return answer;
}

// Anything but "y", "Y" or "yes" is a no, an empty line included.
bool Runner::ask_yes_no(const std::string& question) {
    const std::string answer = ask(question + " [y/N] ");
    return answer == "y" || answer == "Y" || answer == "yes";
}

// There are three cases: a component is being flashed and the session decides whether it can stop;
// work is under way but nothing is being flashed, so the session is told to cancel; or no work has
// begun and the process ends here.
void Runner::interrupt() {
    if (m_session.flashing()) {
        if (m_session.cancel())
            m_report.message(
                "Cancelling: the flasher stops at its next safe point; the "
                "remaining components are skipped.",
                "warning");
        else
            m_report.message(kNotNow, "warning");
        return;
    }
    // Set before waiting for the mutex, so that update_one() sees it after its download even if
    // this thread gets the lock late.
    m_interrupted = true;
    // Held until the process ends, so that no download or run starts meanwhile.
    std::lock_guard lock(m_working_mutex);
    if (m_working) {
        // The main thread is left to unwind by itself and report the result.
        m_session.cancel();  // a download under way stops; no component starts after it
        return;
    }
    // Nothing is being written: discovery, the checks and questions end at once.
    m_report.message("Cancelled.", "warning");
    SPDLOG_INFO("cancelled before anything was written; exit code {}", EXIT_CANCELLED);
    // _Exit runs no destructors and flushes no streams, so the log has to be written out first. A
    // normal return is no choice here: this is the signal thread, and the main thread may be
    // blocked reading an answer.
    spdlog::default_logger()->flush();
    std::_Exit(EXIT_CANCELLED);
}

// Reduces a device record to what the devices command shows, in the same shape for JSON and for
// text. Missing fields get defaults, so the printing code can index the result directly.
json Runner::device_json(const json& record) {
    json out = {{"model", record.value("model", json(""))}, {"connections", json::array()}};
    if (record.contains("access"))
        out["access"] = record["access"];
    // A component is listed only when its entry is an object; with none present, "components" does
    // not exist at all, which devices() checks for.
    for (const char* key : {"fpga", "stm32", "dante"})
        if (record.contains(key) && record[key].is_object())
            out["components"][key] = {{"fw", update::reported_version(record, key)},
                                      {"hw", record[key].value("hw", json())}};
    if (record.contains("connections"))
        for (const json& c : record["connections"]) {
            if (!c.is_object())
                continue;
            // A copy, so removing the login data keeps it out of the output while the record
            // itself stays complete.
            json params = c.value("params", json::object());
            params.erase("password");
            params.erase("username");
            out["connections"].push_back({{"id", c.value("id", json())},
                                          {"description", c.value("description", json())},
                                          {"status", c.value("status", json("unknown"))},
                                          {"params", params}});
            if (c.contains("access"))
                out["connections"].back()["access"] = c["access"];
        }
    return out;
}

int Runner::devices(const json& found) {
    // A device that is there but cannot be opened needs the user: exit 1.
    int code = EXIT_OK;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The access check adds its findings to a separate record. The details come from that one,
        // the name from the found record, as in the other commands.
        const json device = m_session.checked(found[i]);
        // One inaccessible device sets the exit code, but the remaining ones are still listed.
        if (!discovery::access_problem(device).is_null())
            code = EXIT_FAILED;
        const json out = device_json(device);
        m_report.record({{"event", "device"},
                         {"index", i},
                         {"name", device_name(found[i], i)},
                         {"device", out}});
        m_report.line(std::to_string(i + 1) + ". " + device_name(found[i], i));
        if (out.contains("components"))
            for (const auto& [key, c] : out["components"].items())
                m_report.line("   " + key + ": firmware " + json_utils::to<std::string>(c["fw"]) +
                              ", hardware " + json_utils::to<std::string>(c["hw"]));
        for (const json& c : out["connections"]) {
            std::string where;
            for (const char* param : {"location", "hostname", "ip", "port"})
                if (c["params"].contains(param))
                    where += std::string(" ") + param + "=" +
                             json_utils::to<std::string>(c["params"][param]);
            // An access problem outranks the stored status, since a connection that cannot be
            // opened is of no use whatever its status says.
            const std::string status =
                c.contains("access")
                    ? "not accessible (" + json_utils::to<std::string>(c["access"]["message"]) + ")"
                    : json_utils::to<std::string>(c["status"]);
            m_report.line("   connection " + json_utils::to<std::string>(c["description"]) + " (" +
                          json_utils::to<std::string>(c["id"]) + "): " + status + where);
        }
    }
    return code;
}

// Hands the session the answers to its possible questions, then applies the overrides in a fixed
// order: model and hardware first, version last. Each callback answers from a flag if it can, asks
// if there is a terminal, and otherwise throws NeedsFlag through the session.
bool Runner::choose(const json& record) {
    update::Questions questions;
    questions.missing_connections = [this](const std::string& missing) {
        if (m_o.ignore_missing)
            return update::Answer::Ignore;
        if (!m_terminal)
            throw NeedsFlag{"Not all required device connections are established:" + missing +
                            "\nUse --ignore-missing to update what can be reached."};
        // An unknown answer repeats the question; there is no default, because ignoring and
        // cancelling have very different results.
        for (;;) {
            const std::string answer =
                ask("Not all required device connections are established:" + missing +
                    "\n[r]etry, [i]gnore or [c]ancel? ");
            if (answer == "r" || answer == "retry")
                return update::Answer::Retry;
            if (answer == "i" || answer == "ignore")
                return update::Answer::Ignore;
            if (answer == "c" || answer == "cancel")
                return update::Answer::Cancel;
        }
    };
    // Busy, unplugged or not the user's: no flag helps, the user must act.
    questions.not_accessible = [](const json& problem) -> update::Answer {
        throw std::runtime_error(json_utils::to<std::string>(problem.value("message", json(""))));
    };
    questions.unidentified = [this] {
        // With --model the identification is not needed, since the override below supplies it.
        if (!m_o.model.empty())
            return update::Answer::Ignore;
        // Listing versions changes nothing on the device, so an unidentified one is let through;
        // only an update insists on --model.
        if (m_o.command != "update")
            return update::Answer::Ignore;
        throw NeedsFlag{
            "A device was found but its identification could not be read (not "
            "powered up, blank, or an interrupted update).\nUse --model NAME to "
            "update it as that catalog model."};
    };
    std::string why;
    if (!m_session.choose(record, questions, &why)) {
        // The session gives its reason as text, and this one value means the user's own choice,
        // not a failure.
        if (why == "cancelled")
            throw Cancelled{};
        throw std::runtime_error(why);
    }
    if (!m_o.model.empty()) {
        std::map<std::string, std::string> hw;
        for (const std::string& pair : m_o.hw) {
            // Split at the first "=", so "fpga=2=b" gives the key "fpga" and the revision "2=b". A
            // key given twice keeps its last revision.
            const auto equals = pair.find('=');
            if (equals == std::string::npos)
                throw NeedsFlag{"--hw takes KEY=REVISION, not " + pair};
            hw[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
        const json& devices = m_session.repo().device_catalog();
        if (!devices.is_object() || !devices.contains(m_o.model))
            throw NeedsFlag{"--model: the catalog has no model \"" + m_o.model + "\""};
        // Each hardware key that the model's packages depend on needs a revision: one from --hw
        // wins, then the one read from the device. With neither the update is refused, as a guess
        // could pick firmware for other hardware.
        for (const std::string& key : m_session.constraint_keys(m_o.model))
            if (!hw.count(key)) {
                const std::string detected =
                    m_session.device().contains(key)
                        ? json_utils::to<std::string>(m_session.device()[key].value("hw", json("")))
                        : std::string();
                if (detected.empty())
                    throw NeedsFlag{"--model " + m_o.model + " needs the hardware revision of " +
                                    key + ": use --hw " + key + "=REVISION"};
                hw[key] = detected;
            }
        m_session.override_model(m_o.model, hw);
    }
    if (!m_o.version.empty()) {
        // An unknown version is a mistake in the arguments, so it becomes a usage error that lists
        // what could have been given.
        try {
            m_session.select_version(m_o.version);
        } catch (const std::invalid_argument& e) {
            std::string available;
            for (const auto& v : m_session.versions())
                available += " " + v;
            throw NeedsFlag{std::string("--version: ") + e.what() + " (available:" + available +
                            ")"};
        }
    }
    return true;
}

// Checks all the names before it changes a selection, so a misspelt component stops the run with
// nothing half selected.
void Runner::select_components() {
    const auto& rows = m_session.rows();
    std::set<std::string> wanted(m_o.components.begin(), m_o.components.end());
    for (const std::string& key : wanted) {
        bool known = false;
        for (const auto& row : rows)
            known = known || row.key == key;
        if (!known) {
            std::string names;
            for (const auto& row : rows)
                names += " " + row.key;
            throw NeedsFlag{"--components: no component \"" + key +
                            "\" (this package has:" + names + ")"};
        }
    }
    // With rows fpga and stm32 and --components fpga, only row 0 is selected; if the connection of
    // fpga was ignored, no row is. Unwanted rows are switched off explicitly, so an earlier
    // selection does not linger.
    for (std::size_t i = 0; i < rows.size(); ++i)
        m_session.select(
            i, rows[i].connection != "ignored" && (wanted.empty() || wanted.count(rows[i].key)));
}

// The session holds one device at a time, so each pass chooses a device and prints all about it
// before the next choice replaces it.
int Runner::versions(const json& found) {
    for (std::size_t i = 0; i < found.size(); ++i) {
        choose(found[i]);
        select_components();
        // Read after the selection, in the same order as confirm(), so both judge the same set of
        // components.
        const auto verdict = m_session.verdict();
        json rows = json::array();
        for (const auto& row : m_session.rows())
            rows.push_back({{"component", row.key},
                            {"description", row.description},
                            {"current", row.current},
                            {"new", row.version},
                            {"file", row.file},
                            {"update", row.connection != "ignored"}});
        m_report.record({{"event", "versions"},
                         {"index", i},
                         {"name", device_name(found[i], i)},
                         {"model", m_session.device().value("model", json(""))},
                         {"current", m_session.current_version()},
                         {"available", m_session.versions()},
                         {"latest", m_session.latest()},
                         {"selected", m_session.selected_version()},
                         {"verdict", update::verdict_name(verdict.kind)},
                         {"verdict_text", verdict.text},
                         {"components", rows}});
        std::string available;
        for (const auto& v : m_session.versions())
            available += (available.empty() ? "" : ", ") + v;
        m_report.line(device_name(found[i], i));
        // No installed version means it could not be told, which the text shows as UNKNOWN while
        // the JSON record keeps the empty string.
        m_report.line("   installed: " + (m_session.current_version().empty()
                                              ? std::string("UNKNOWN")
                                              : m_session.current_version()));
        m_report.line("   available: " + (available.empty() ? std::string("none") : available));
        m_report.line("   latest:    " +
                      (m_session.latest().empty() ? std::string("none") : m_session.latest()));
        m_report.line("   update to " + m_session.selected_version() + ": " + verdict.text);
        for (const auto& row : m_session.rows())
            m_report.line("     " + row.description + ": " +
                          (row.current.empty() ? std::string("?") : row.current) + " -> " +
                          row.version +
                          (row.connection != "ignored" ? "" : " (connection missing, skipped)"));
    }
    return EXIT_OK;
}

// Goes from the strictest case to the mildest: no firmware is an error, a downgrade needs its own
// consent, and the rest needs --yes or an answer.
void Runner::confirm() {
    select_components();
    const update::Verdict verdict = m_session.verdict();
    if (verdict.kind == update::Verdict::Kind::None)
        throw std::runtime_error("No firmware available for this device");
    // Handled before --yes is looked at, so --yes alone does not permit a downgrade: on a terminal
    // the question is still asked, elsewhere --allow-downgrade is demanded.
    if (verdict.kind == update::Verdict::Kind::Downgrade) {
        if (m_o.allow_downgrade)
            return;
        if (!m_terminal)
            throw NeedsFlag{verdict.text + ". Use --allow-downgrade to install " +
                            m_session.selected_version() + "."};
        if (!ask_yes_no(verdict.text + ". Do you want to continue anyway?"))
            throw Cancelled{};
        return;
    }
    // This also accepts a verdict that needs confirmation, as long as it is not a downgrade.
    if (m_o.yes)
        return;
    const std::string question =
        verdict.needs_confirmation
            ? verdict.text + ". Do you want to continue anyway?"
            : "Update " + m_current_device + " to " + m_session.selected_version() + "?";
    if (!m_terminal)
        throw NeedsFlag{(verdict.needs_confirmation ? verdict.text + ". " : std::string()) +
                        "Use --yes to update without a question."};
    if (!ask_yes_no(question))
        throw Cancelled{};
}

// Takes one device through choice, confirmation, download and flashing, and returns its exit code.
// Problems before the flashing leave as exceptions; the outcome of the flashing itself is reported
// and returned.
int Runner::update_one(const json& record, std::size_t index) {
    m_current_device = device_name(record, index);
    choose(record);
    confirm();
    // Marks the time in which Ctrl-C must go through the session. As a scope guard it clears the
    // flag on exceptions too; otherwise a later Ctrl-C at a question would only cancel the session
    // and not end the program.
    struct Working {
        Runner& runner;
        explicit Working(Runner& r) : runner(r) {
            // If interrupt() already holds the mutex and is ending the process, this waits here
            // and the download does not start.
            std::lock_guard lock(runner.m_working_mutex);
            runner.m_working = true;
        }
        ~Working() {
            std::lock_guard lock(runner.m_working_mutex);
            runner.m_working = false;
        }
    } working(*this);
    update::Events events;
    events.download = [this](const DownloadJob::Snapshot& now) {
        m_report.download(m_current_device, now);
    };
    const int count = m_session.download(events);
    // Nothing selected, for example because the only component named has an ignored connection.
    if (count == 0)
        throw NeedsFlag{"--components: no component selected"};
    // Catches a Ctrl-C that came too late to stop the download, before the device is touched.
    if (m_interrupted)
        throw Cancelled{};
    std::vector<std::string> names;
    for (const auto& row : m_session.rows())
        names.push_back(row.description);
    // The last entry is the component at work. The progress and end callbacks use it for their
    // name, so they rely on component_started having been called first.
    std::vector<std::string> running;
    events.component_started = [&](std::size_t, const std::string& description) {
        running.push_back(description);
        m_report.component_started(m_current_device, description);
    };
    events.progress = [&](std::size_t, const update::ProgressRecord& report) {
        m_report.progress(m_current_device, running.back(), report);
    };
    events.component_ended = [&](std::size_t, update::ComponentOutcome outcome) {
        m_report.component_ended(m_current_device, running.back(), update::outcome_word(outcome));
    };
    events.warning = [&](std::size_t, const std::string& text) {
        m_report.message(text, "warning");
    };
    m_report.message("Do not disconnect or power off the device until the update is complete.",
                     "warning");
    std::string error;
    // Failures come back in the outcome and in `error`, so a result record is written for them as
    // well.
    const update::RunOutcome outcome = m_session.run(events, &error);
    json summary = json::array();
    for (std::size_t i = 0; i < outcome.size(); ++i)
        summary.push_back({{"component", outcome.component(i)},
                           {"outcome", update::outcome_word(outcome.outcome(i))}});
    // A failed component or an error text outweighs a cancellation. Cancelled is what remains: not
    // all components were updated, yet none failed and there is no error.
    const int code = outcome.all_updated()                  ? EXIT_OK
                     : (outcome.failed() || !error.empty()) ? EXIT_FAILED
                                                            : EXIT_CANCELLED;
    const char* result = code == EXIT_OK ? "updated" : code == EXIT_FAILED ? "failed" : "cancelled";
    m_report.record({{"event", "result"},
                     {"device", m_current_device},
                     {"result", result},
                     {"version", m_session.selected_version()},
                     {"error", error},
                     {"components", summary}});
    if (!error.empty())
        m_report.line("Update failed: " + error);
    m_report.line(m_current_device + ": " +
                  (code == EXIT_OK
                       ? "update successful, " + m_session.selected_version() +
                             " installed. You can now safely disconnect and power "
                             "off the device."
                       : std::string(code == EXIT_FAILED ? "update failed" : "update cancelled") +
                             ":\n" + outcome.summary()));
    return code;
}

// Expects at least one device, which run() has made sure of. A single device is updated directly
// and its exceptions go to run(); with --all and several devices each gets its own result and a
// summary follows.
int Runner::update(const json& found) {
    if (found.size() > 1 && !m_o.all) {
        if (!m_terminal)
            throw NeedsFlag{std::to_string(found.size()) +
                            " devices found. Use --all to update every one of them."};
        std::string list;
        for (std::size_t i = 0; i < found.size(); ++i)
            list += std::to_string(i + 1) + ". " + device_name(found[i], i) + "\n";
        const std::string answer =
            ask(list + "Which device (1-" + std::to_string(found.size()) + ")? ");
        std::size_t chosen = 0;
        // Text that is no number leaves 0, which the range check refuses. "-1" wraps round to a
        // huge value and is refused by the upper limit.
        try {
            chosen = std::stoul(answer);
        } catch (const std::exception&) {
        }
        if (chosen < 1 || chosen > found.size())
            throw Cancelled{};
        // The zero-based index is passed on, so a name such as "X1 #2" stays the same as in the
        // list.
        return update_one(found[chosen - 1], chosen - 1);
    }
    if (found.size() == 1)
        return update_one(found[0], 0);
    int worst = EXIT_OK;
    json summary = json::array();
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The default for exceptions: the handler for general errors only fills in the text.
        int code = EXIT_FAILED;
        std::string error;
        if (m_interrupted) {
            code = EXIT_CANCELLED;
            error = "not started: cancelled";
        } else {
            // Caught per device, so that one failing device does not keep the others from their
            // update.
            try {
                code = update_one(found[i], i);
            } catch (const Cancelled&) {
                code = EXIT_CANCELLED;
            } catch (const NeedsFlag& e) {
                code = EXIT_USAGE;
                error = e.message;
                m_report.message(e.message, "error");
            } catch (const std::exception& e) {
                error = e.what();
                m_report.message(device_name(found[i], i) + ": " + e.what(), "error");
            }
            // This covers a declined question as well as Ctrl-C; the remaining devices are then
            // entered as not started.
            if (code == EXIT_CANCELLED)
                m_interrupted = true;  // the rest of the rack waits for the user
        }
        summary.push_back(
            {{"device", device_name(found[i], i)}, {"exit_code", code}, {"error", error}});
        // EXIT_FAILED replaces whatever came before, and otherwise the first code other than
        // EXIT_OK stays. Usage error, then cancelled gives the usage error; a failure after them
        // gives EXIT_FAILED.
        if (code != EXIT_OK && (worst == EXIT_OK || code == EXIT_FAILED))
            worst = code;
    }
    m_report.record({{"event", "summary"}, {"devices", summary}});
    m_report.line("Summary:");
    for (const json& row : summary) {
        // Codes other than success and cancellation, a usage error among them, read as failed
        // here; the exact code is in the JSON summary.
        const int code = row["exit_code"].get<int>();
        m_report.line("  " + row["device"].get<std::string>() + ": " +
                      (code == EXIT_OK          ? "updated"
                       : code == EXIT_CANCELLED ? "cancelled"
                                                : "failed"));
    }
    return worst;
}

// The catalog is loaded before the search for devices, so a catalog problem ends the run before
// any device is looked for. All exceptions of the commands end here as a message and an exit code.
int Runner::run() {
    try {
        m_session.load_catalog();
        const json found = m_session.find_devices();
        if (found.empty()) {
            m_report.record({{"event", "error"}, {"error", "no device found"}});
            m_report.line(
                "No device found. Please make sure the device is connected and "
                "powered on.");
            return EXIT_NO_DEVICE;
        }
        if (m_o.command == "devices")
            return devices(found);
        if (m_o.command == "versions")
            return versions(found);
        // Reached for whatever command is neither of the two above.
        return update(found);
    } catch (const NeedsFlag& e) {
        m_report.message(e.message, "error");
        return EXIT_USAGE;
    } catch (const Cancelled&) {
        m_report.message("Cancelled.", "warning");
        return EXIT_CANCELLED;
    } catch (const TransferCancelled&) {
        m_report.message("Cancelled.", "warning");
        return EXIT_CANCELLED;
    } catch (const std::exception& e) {
        m_report.message(e.what(), "error");
        return EXIT_FAILED;
    }
}

// Waits for SIGINT and SIGTERM (blocked in every thread) and hands each to the runner.
class SignalThread {
public:
    // The thread keeps a reference to the runner, which therefore has to outlive this object.
    explicit SignalThread(Runner& runner) {
        m_thread = std::thread([this, &runner] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            // A tenth of a second: the longest the wait lasts before m_stop is looked at again. An
            // endless wait would leave the destructor stuck in join() when no signal comes.
            const timespec look{0, 100'000'000};
            while (!m_stop) {
                // A positive result is the signal's number; a timeout gives -1 and the loop goes
                // round.
                if (sigtimedwait(&set, nullptr, &look) > 0)
                    runner.interrupt();
            }
        });
    }
    ~SignalThread() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

// The order of the preparations matters: standard output is redirected and the signals are blocked
// before the log, the runner and the signal thread exist.
int run(int argc, char** argv, const Face& face) {
    Parsed parsed = parse_options(argc, argv, face.program, face.extend);
    // An exit code from the parser means there is nothing to run; its texts are printed while
    // standard output is still the caller's.
    if (parsed.exit_code) {
        std::cout << parsed.output;
        std::cerr << parsed.error;
        return *parsed.exit_code;
    }
    const Options& o = parsed.options;
    std::string catalog = face.builtin_catalog;
    try {
        // --catalog is combined with the built-in catalog and does not replace it. A bad argument
        // is reported here, before output is redirected.
        if (!o.catalog.empty())
            catalog = korvan::catalog::with_catalog_include(
                catalog, korvan::catalog::catalog_url_from_argument(o.catalog));
    } catch (const std::exception& e) {
        std::cerr << face.program << ": --catalog: " << e.what() << "\n";
        return EXIT_USAGE;
    }

    // Our own output keeps standard output; whatever else the libraries print
    // goes to standard error with --verbose and nowhere otherwise, so that
    // --json stays machine-readable.
    const int out_fd = dup(STDOUT_FILENO);
    // This stream writes to the duplicated descriptor, so it still reaches the original output
    // after descriptor 1 is pointed elsewhere.
    std::FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out)
        return EXIT_FAILED;
    // Text still in the buffer would otherwise come out at the new target of descriptor 1.
    std::cout.flush();
    if (o.verbose) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
    } else if (const int null = open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }

    // Ctrl-C reaches the signal thread only, never a flasher's thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // New threads inherit the mask, so this has to come before they are started. sigtimedwait()
    // also needs the signals blocked, or their default action would end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // The log is a convenience: without a writable folder the user is told and the update goes on.
    try {
        host::RunLogSettings log;
        log.file = host::ensure_user_folder(host::UserFolder::state) / "korvan-update.log";
        log.verbose = o.verbose;
        host::set_run_log_settings(log);
        host::start_run_log();
    } catch (const std::exception& e) {
        std::cerr << face.program << ": no log file: " << e.what() << "\n";
    }
    // The USB backend's own diagnostics go to the log; what the user must
    // do is said once, by the ending.
    ftdi::forward_backend_reports([](const char* line) { SPDLOG_WARN("{}", line); });
    SPDLOG_INFO("{} {}", face.program, o.command);
    if (face.before_run)
        face.before_run();
    // The block below ends the runner and its signal thread before the output stream they use is
    // closed.
    int code = EXIT_FAILED;
    {
        // The same trust as the wizard's: built-in keys, the administrator's
        // keys.d and trust.json; plain http documents must be signed.
        auto keys = builtin_trusted_keys();
        // Keys from the calling program are added to the built-in ones and do not replace them.
        keys.insert(keys.end(), face.trusted_keys.begin(), face.trusted_keys.end());
        auto trust = catalog_trust::make_document_trust(
            keys, catalog_trust::kSystemConfigDir, o.require_signed, [](const std::string& line) {
                SPDLOG_INFO("{}", line);
                std::cerr << line << "\n";
            });
        Runner runner(o, out, catalog, std::move(trust));
        // Declared after the runner, so it is destroyed first: the thread has been joined by the
        // time the runner goes away.
        SignalThread signals(runner);
        code = runner.run();
    }
    // The handler is taken away once the session that used the backend is gone.
    ftdi::forward_backend_reports(nullptr);
    SPDLOG_INFO("exit code {}", code);
    spdlog::default_logger()->flush();
    // Closing also writes out what the stream still holds and releases the duplicated descriptor.
    std::fclose(out);
    return code;
}

}  // namespace korvan::cli
