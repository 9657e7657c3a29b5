/*
 * Turns the events of a run into output: JSON records, plain lines, or progress lines redrawn in
 * place. Each show() overload takes the mutex for its whole length, and the private helpers rely
 * on that, so events from several threads never mix. Lasting text goes through line(), which lifts
 * the progress lines out of the way and puts them back, while JSON goes through record(); both end
 * in write(), which gives up on a stream that failed. Rows per device gather during an update and
 * come out with the finishing event, after which nothing more is written.
 */
#include "cli/reporter.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalog/json_utils.h"
#include "cli/exit_codes.h"
#include "cli/table.h"
#include "cli/text.h"
#include "session/session_record.h"
#include "update/device_checks.h"
#include "util/translatable.h"

namespace korvan::cli {

namespace {

using nlohmann::json;

// Characters between the brackets of a component's bar, so one character stands for a little over
// four percent.
constexpr int kBarWidth = 24;
// How often a terminal's progress lines are redrawn at most.
constexpr std::chrono::milliseconds kRedrawInterval(100);

// A URL without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string file_name_of(const std::string& url) {
    const auto slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// The state's word in the user's language, without its dots.
std::string label_of(IFlasher::State state) {
    // The label is followed by counts or a bar, where trailing dots would read badly. The check
    // for an empty label comes first because back() on an empty string is undefined.
    std::string label = tr(IFlasher::state_label(state));
    while (!label.empty() && (label.back() == '.' || label.back() == ' '))
        label.pop_back();
    return label;
}

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

// The words a connection's status is given in (discovery's), for the catalog
// of translations.
[[maybe_unused]] constexpr const char* kStatusWords[] = {N_("ok"), N_("failed"), N_("ignored"),
                                                         N_("unknown"), N_("elsewhere")};

// A value the device or the catalog may leave empty.
std::string or_unknown(const std::string& value) {
    // For text output only; the JSON side uses known(), which gives null instead of a translated
    // word.
    return value.empty() ? tr("unknown") : value;
}

// This word and the stage's below go into JSON records, so they stay untranslated, and changing
// one changes what scripts read.
const char* level_name(Level level) {
    return level == Level::Warning ? "warning" : "info";
}

const char* stage_name(Stage::Kind kind) {
    return kind == Stage::Kind::Catalog ? "catalog" : "discovery";
}

std::string stage_text(Stage::Kind kind) {
    return kind == Stage::Kind::Catalog ? tr("Loading the device catalog...")
                                        : tr("Looking for devices...");
}

// A text that may be unknown: null when empty.
json known(const std::string& value) {
    // Null lets a script tell "not known" from a real value without comparing against an empty
    // string.
    return value.empty() ? json() : json(value);
}

// The device's version in one word: the package's, "mixed", or null.
json version_json(const update::DeviceVersion& version) {
    // Mixed is tested first, so a device whose components disagree is never given a single
    // version; how they differ goes into a separate "mixed" field of the record.
    if (version.mixed())
        return "mixed";
    return version.version.empty() ? json() : json(version.version);
}

// Names and keys are matched by position. Should `keys` be shorter than the outcome, the remaining
// components get an empty key instead of a read past the end. "reported" is in each entry, null
// when empty, while "reason" is there only when there is one.
json outcomes_json(const update::RunOutcome& outcome, const std::vector<std::string>& keys) {
    json components = json::array();
    for (std::size_t i = 0; i < outcome.size(); ++i) {
        json component = {{"component", i < keys.size() ? keys[i] : std::string()},
                          {"name", outcome.component(i)},
                          {"outcome", update::outcome_name(outcome.outcome(i))},
                          {"reported", known(outcome.reported(i))}};
        if (!outcome.reason(i).empty())
            component["reason"] = outcome.reason(i);
        components.push_back(std::move(component));
    }
    return components;
}

// Pairs left_out with left_out_keys by position, with the same empty key where the second list is
// shorter.
json left_out_json(const UpdateResult& event) {
    json components = json::array();
    for (std::size_t i = 0; i < event.left_out.size(); ++i)
        components.push_back(
            {{"component", i < event.left_out_keys.size() ? event.left_out_keys[i] : std::string()},
             {"name", event.left_out[i]}});
    return components;
}

// The word the summary of several devices gives each.
std::string summary_word(const RackSummary::Row& row) {
    // This comes before the exit code is looked at: a device that needed nothing and ended with
    // EXIT_OK would otherwise be listed as updated.
    if (row.up_to_date)
        return tr("up to date, nothing to do");
    return row.exit_code == EXIT_OK          ? tr("updated")
           : row.exit_code == EXIT_CANCELLED ? tr("cancelled")
                                             : tr("failed");
}

// Gives "a, b" for two names and an empty string for none.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// What the text of an update's end says of a device that ended well: nothing
// done, the whole package installed, or which components were and that the
// package is not complete.
// How a mixed device's components differ, in the user's language.
std::string shown_mixed(const update::DeviceVersion& version) {
    // The translated description may be empty, and then the untranslated one is shown.
    return version.local.empty() ? version.text : version.local;
}

// Takes the cases from the narrowest to the widest: nothing programmed, the whole package
// installed, a mixed device, and last a device with components left out. The first returns before
// any advice about power is built, since that run programmed nothing.
std::string success_text(const UpdateResult& event) {
    if (event.result == update::RunResult::UpToDate)
        return event.left_out.empty()
                   ? say("nothing to do, {} is already installed. Use --reinstall to program it "
                         "again.",
                         event.version)
                         .shown()
                   : say("nothing to do, the chosen components already have {}. The package is "
                         "not complete: {} not at {}.",
                         event.version, joined(event.left_out), event.version)
                         .shown();
    // Starts with a space because it is appended to a finished sentence. It is replaced below when
    // a component waits for a power cycle, so the user gets one instruction about power and not
    // two.
    std::string end = " " + tr("You can now safely disconnect and power off the device.");
    std::vector<std::string> cycled;
    for (std::size_t i = 0; i < event.outcome.size(); ++i)
        if (event.outcome.outcome(i) == update::ComponentOutcome::PowerCycle)
            cycled.push_back(event.outcome.component(i));
    // Singular and plural are two whole sentences, so that each can be translated by itself rather
    // than pieced together from words.
    if (!cycled.empty())
        end = " " +
              (cycled.size() == 1
                   ? say("{} programmed: power-cycle the device to start it.", joined(cycled))
                   : say("{} programmed: power-cycle the device to start them.", joined(cycled)))
                  .shown();
    // Both conditions are needed: a run may leave nothing out and still read back a device whose
    // components differ.
    if (event.left_out.empty() && !event.installed.mixed())
        return say("update successful, {} installed.", event.version).shown() + end;
    // Components that wait for a power cycle are not collected here; they are named in the ending
    // built above.
    std::vector<std::string> updated;
    for (std::size_t i = 0; i < event.outcome.size(); ++i)
        if (event.outcome.outcome(i) == update::ComponentOutcome::Updated)
            updated.push_back(event.outcome.component(i));
    const std::string who = updated.empty() ? tr("nothing") : joined(updated);
    if (event.installed.mixed()) {
        // How the device differs, in the user's language where it is shown.
        const char* format = "{} updated to {}. The package is not complete: {}.";
        // The English and the translated text differ in their last argument as well as in the
        // format, so the Text is built from two separate strings. A translated format is known
        // only at run time, hence fmt::runtime, which gives up the compile-time check: a
        // translation has to keep the placeholders.
        return Text(fmt::format(fmt::runtime(format), who, event.version, event.installed.text),
                    fmt::format(fmt::runtime(tr(format)), who, event.version,
                                shown_mixed(event.installed)))
                   .shown() +
               end;
    }
    // Reached only when the device is not mixed but components were left out, so the left_out list
    // says what is missing.
    return say("{} updated to {}. The package is not complete: {} not updated.", who, event.version,
               joined(event.left_out))
               .shown() +
           end;
}

}  // namespace

// These words are the "phase" of progress records and of recorded sessions, so they are not
// translated. The switch has no default, which lets a compiler warn about a new state without a
// name; the return after it takes values outside the enumeration.
const char* state_name(IFlasher::State state) {
    switch (state) {
        case IFlasher::State::Initializing:
            return "initializing";
        case IFlasher::State::Waiting:
            return "waiting";
        case IFlasher::State::Downloading:
            return "downloading";
        case IFlasher::State::Checking:
            return "checking";
        case IFlasher::State::Programming:
            return "programming";
        case IFlasher::State::Erasing:
            return "erasing";
        case IFlasher::State::Verifying:
            return "verifying";
        case IFlasher::State::Reading:
            return "reading";
        case IFlasher::State::Done:
            return "done";
        case IFlasher::State::Cancelled:
            return "cancelled";
    }
    return "unknown";
}

// Decimal units with one digit after the point: 12 gives "12 B", 1500 gives "1.5 KB" and 2500000
// gives "2.5 MB". The unit is chosen before rounding, so 999999 is shown as "1000.0 KB", and
// megabytes are the largest unit.
std::string human_bytes(double bytes) {
    if (bytes >= 1e6)
        return fmt::format("{:.1f} MB", bytes / 1e6);
    if (bytes >= 1e3)
        return fmt::format("{:.1f} KB", bytes / 1e3);
    return fmt::format("{:.0f} B", bytes);
}

void Reporter::write(std::FILE* stream, const std::string& text) {
    // A stream that failed once (a closed pipe, a hung-up terminal) is left
    // alone: the printing stops, the run goes on to its end and its exit code.
    if (m_finished || (stream == m_out ? m_out_closed : m_diagnostics_closed))
        return;
    // fwrite may only fill the buffer and report success, so a closed pipe can show up first at
    // the flush; both results count. Flushing after each write also gets a record to its reader at
    // once and keeps the order right when both streams end on one terminal.
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (written && std::fflush(stream) == 0)
        return;
    // Two separate tests, not an else: if both members are the same stream, both flags have to be
    // set.
    if (stream == m_diagnostics)
        m_diagnostics_closed = true;
    if (stream == m_out)
        m_out_closed = true;
    // errno still belongs to the failed write or flush here, as only flags were assigned since.
    // The message goes to the log because the stream itself can no longer carry it.
    SPDLOG_WARN("{} cannot be written ({}): nothing more is printed there; the run goes on",
                stream == m_out ? "standard output" : "standard error", std::strerror(errno));
}

// The newline leaves the bar's last state on the screen and moves to a fresh line. Without an open
// bar nothing is written, so callers may call this at any time without causing blank lines.
void Reporter::end_bar() {
    if (m_bar_open)
        write(m_out, "\n");
    m_bar_open = false;
}

// The carriage return goes back to the first column and the escape sequence erases to the end of
// the line, so a shorter text leaves no tail of a longer one. No newline follows; m_bar_open
// remembers that the cursor is still on the bar.
void Reporter::bar(const std::string& text) {
    write(m_out, "\r\033[K" + text);
    m_bar_open = true;
}

// Writes a lasting line above the progress lines. The order matters: the bar is closed and the
// board erased first, so the text lands where the board began, and the board is then drawn again
// below it. This is done for diagnostics too, since they may share the terminal. A null stream
// means standard output.
void Reporter::line(const std::string& text, std::FILE* stream) {
    end_bar();
    clear_board();
    write(stream ? stream : m_out, text + "\n");
    draw_board();
}

// Finds the entry of a component on a device, or appends a new one. The order of insertion is the
// order of the lines on the board. Use the reference only until the next insertion or removal in
// m_running.
Reporter::RunningComponent& Reporter::running(const std::string& device,
                                              const std::string& component) {
    // The newline keeps the two parts apart: without it, "a" with "bc" and "ab" with "c" would
    // share one entry. ComponentEnded builds the same key by hand, so the two must change
    // together.
    const std::string key = device + '\n' + component;
    for (auto& [name, view] : m_running)
        if (name == key)
            return view;
    return m_running.emplace_back(key, RunningComponent{}).second;
}

// Relies on the cursor standing on the board's last line, where draw_board leaves it by writing no
// final newline. Anything printed in between without clearing first would make this erase the
// wrong lines.
void Reporter::clear_board() {
    if (m_board_lines == 0)
        return;
    // Back to the board's first line, then everything below it goes.
    std::string text = "\r";
    // Three lines need two steps up. A single line needs none, and the sequence is left out then,
    // because terminals commonly take a count of zero as one.
    if (m_board_lines > 1)
        text += fmt::format("\033[{}A", m_board_lines - 1);
    write(m_out, text + "\033[J");
    m_board_lines = 0;
}

// Does nothing while a board is on the screen, so clear_board has to come first for a redraw. In
// the other styles it never draws, which lets line() call it regardless of style.
void Reporter::draw_board() {
    if (m_style != Style::Bars || m_board_lines > 0)
        return;
    std::string text;
    for (auto& [name, view] : m_running) {
        // A component that has started but not yet reported progress has no text and takes no
        // line.
        if (view.text.empty())
            continue;
        // The newline goes before each line but the first, so the cursor ends on the last one and
        // m_board_lines is exactly what clear_board has to undo.
        text += (m_board_lines > 0 ? "\n" : "") + view.text;
        // Marks that the user has seen this component's line; only then is its text kept as a
        // lasting line when the phase or the component ends.
        view.drawn = true;
        ++m_board_lines;
    }
    if (!text.empty())
        write(m_out, text);
    // Redraws caused by line() set this time as well, so they also put off the next timed redraw.
    m_board_drawn = std::chrono::steady_clock::now();
}

// Compact output without indentation keeps each record on one line. The replace handler swaps
// invalid UTF-8, such as a damaged text read from a device, for the replacement character; the
// default handler would throw and lose the record.
void Reporter::record(const json& value) {
    write(m_out, value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// Finds the device's row by its id, or adds one that holds only the device. Adding may move the
// rows, so a returned reference is good only until the next call. Finished prints the rows as
// "devices" of an update's result.
json& Reporter::result_row(const DeviceRef& device) {
    for (json& row : m_results)
        if (row["device"]["id"] == device.id)
            return row;
    m_results.push_back({{"device", device_json(device)}});
    return m_results.back();
}

void Reporter::show(const RunStarted& event) {
    std::lock_guard lock(m_mutex);
    // Kept in every style, although only JSON prints something here: the handling of errors and of
    // the final result depends on it.
    m_command = event.command;
    if (m_style != Style::Json)
        return;
    json start = {{"event", "start"},
                  {"schema", kEventSchema},
                  {"program", event.program},
                  {"version", event.version}};
    if (!event.command.empty())
        start["command"] = event.command;
    record(start);
}

void Reporter::show(const Stage& event) {
    std::lock_guard lock(m_mutex);
    // A line that stays, also on a terminal: a question, a catalog
    // diagnostic or the log may follow on the same screen.
    if (m_style == Style::Json)
        record({{"event", "stage"}, {"stage", stage_name(event.kind)}});
    else
        line(stage_text(event.kind));
}

void Reporter::show(const DeviceListed& event) {
    std::lock_guard lock(m_mutex);
    const json& details = event.details;
    if (m_style == Style::Json) {
        json listed = {
            {"event", "device"}, {"index", event.index}, {"device", device_json(event.device)}};
        // Only these three keys are passed on, and only where present; anything else in the
        // details stays out of the record.
        for (const char* key : {"components", "connections", "access"})
            if (details.contains(key))
                listed[key] = details[key];
        listed["installed"] = version_json(event.installed);
        if (event.installed.mixed())
            listed["mixed"] = event.installed.text;
        record(listed);
        return;
    }
    // People count from 1, while the JSON record carries the index from 0.
    line(std::to_string(event.index + 1) + ". " + event.device.name);
    if (event.installed.mixed())
        line("   " + tr("installed:") + " " + tr("mixed") + " (" + shown_mixed(event.installed) +
             ")");
    else if (const std::string installed = update::version_line(event.installed);
             !installed.empty())
        line("   " + tr("installed:") + " " + installed);
    if (details.contains("components"))
        for (const auto& [key, c] : details["components"].items())
            line("   " + say("{}: firmware {}, hardware {}", key, or_unknown(text(c["fw"])),
                             or_unknown(text(c["hw"])))
                             .shown());
    for (const json& c : details["connections"]) {
        // Collects the connection's address in a fixed order, for example " serial=12 port=3".
        // Each part brings its own leading space, so an empty address adds nothing to the line.
        std::string where;
        for (const char* param : {"location", "serial", "hostname", "ip", "port"})
            if (c["params"].contains(param))
                where += std::string(" ") + param + "=" + text(c["params"][param]);
        // An "access" entry wins over the status: a connection that was found but cannot be opened
        // shows the reason.
        const std::string status =
            c.contains("access") ? say("not accessible ({})", text(c["access"]["message"])).shown()
                                 : tr(text(c["status"]).c_str());
        line("   " +
             say("connection {} ({}): {}", text(c["description"]), text(c["id"]), status).shown() +
             where);
    }
}

void Reporter::show(const VersionsListed& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        // "update" tells whether this run could program the component: it is false where the
        // connection is ignored or the component is reached through another device.
        json rows = json::array();
        for (const auto& row : event.rows)
            rows.push_back(
                {{"component", row.key},
                 {"name", row.description},
                 {"current", known(row.current)},
                 {"new", row.version},
                 {"file", row.file},
                 {"update", row.connection != "ignored" && row.connection != update::kElsewhere}});
        json listed = {{"event", "versions"},
                       {"index", event.index},
                       {"device", device_json(event.device)},
                       {"current", known(event.current)},
                       {"available", event.available},
                       {"latest", known(event.latest)},
                       {"selected", known(event.selected)},
                       {"verdict", update::verdict_name(event.verdict.kind)},
                       {"verdict_text", event.verdict.text},
                       {"components", rows}};
        if (!event.mixed.empty())
            listed["mixed"] = event.mixed;
        record(listed);
        return;
    }
    std::string available;
    for (const auto& v : event.available)
        available += (available.empty() ? "" : ", ") + v;
    // The labels in a column of their own, as wide as the widest in this language.
    const std::vector<std::string> labels = {tr("installed:"), tr("available:"), tr("latest:")};
    // Measured with text_width and not size(), because a translated label can have more bytes than
    // columns.
    std::size_t width = 0;
    for (const std::string& label : labels)
        width = std::max(width, text_width(label));
    // Pads to one column past the widest label. In English the widest has 10 columns, so "latest:"
    // with 7 gets four spaces and the other two get one. The subtraction cannot wrap, as the width
    // is the maximum over these same labels.
    const auto labelled = [&](std::size_t i, const std::string& value) {
        line("   " + labels[i] + std::string(width + 1 - text_width(labels[i]), ' ') + value);
    };
    line(event.device.name);
    // Three cases: unknown, one version, or "mixed" with the difference in brackets, in the user's
    // language where there is such a text.
    labelled(0, event.current.empty() ? or_unknown(event.current)
                : event.mixed.empty()
                    ? event.current
                    : tr("mixed") + " (" +
                          (event.mixed_shown.empty() ? event.mixed : event.mixed_shown) + ")");
    labelled(1, available.empty() ? tr("none") : available);
    labelled(2, event.latest.empty() ? tr("none") : event.latest);
    line("   " +
         (event.selected.empty()
              ? tr(event.verdict.text.c_str())
              : say("update to {}: {}", event.selected, tr(event.verdict.text.c_str())).shown()));
    for (const auto& row : event.rows)
        line("     " + row.description + ": " + or_unknown(row.current) + " -> " + row.version +
             (row.connection == update::kElsewhere ? " " + tr("(reached through another device)")
              : row.connection != "ignored"        ? ""
                                                   : " " + tr("(connection missing, skipped)")));
}

void Reporter::show(const DownloadProgress& event) {
    std::lock_guard lock(m_mutex);
    const DownloadJob::Snapshot& now = event.now;
    if (now.url.empty())
        return;
    // Kept for each device, because several may download at once. The first look-up gives an empty
    // string, so a device's first snapshot with a URL counts as a new file.
    std::string& last_url = m_last_url[event.device.id];
    // Has to be worked out before the next line overwrites the remembered URL.
    const bool next_file = now.url != last_url;
    last_url = now.url;
    switch (m_style) {
        case Style::Json:
            record({{"event", "download"},
                    {"device", device_json(event.device)},
                    {"file", file_name_of(now.url)},
                    {"done", now.done},
                    {"total", now.total},
                    {"bytes_per_second", now.bytes_per_second}});
            return;
        case Style::Lines:
            if (next_file)
                line(of_device(event.device, say("downloading {}", file_name_of(now.url)).shown()));
            return;
        case Style::Bars: {
            // Several devices share the terminal: a line per file, no bar.
            if (m_fleet) {
                if (next_file)
                    line(of_device(event.device,
                                   say("downloading {}", file_name_of(now.url)).shown()));
                return;
            }
            // Leaves the finished file's bar on the screen and starts the next file on a line of
            // its own.
            if (next_file)
                end_bar();
            // A total of zero or less means the size is not known, and then only the bytes
            // received are shown.
            const std::string counts =
                now.total > 0 ? say("{} of {}", human_bytes(static_cast<double>(now.done)),
                                    human_bytes(static_cast<double>(now.total)))
                                    .shown()
                              : human_bytes(static_cast<double>(now.done));
            bar(say("downloading {}", file_name_of(now.url)).shown() +
                fmt::format("  {}  {}/s", counts, human_bytes(now.bytes_per_second)));
            return;
        }
    }
}

void Reporter::show(const ComponentStarted& event) {
    std::lock_guard lock(m_mutex);
    // Starts from an empty entry, so that a component updated a second time does not inherit the
    // rate, phase or text of its earlier run.
    running(event.device.id, event.component.name) = RunningComponent{};
    if (m_style == Style::Json)
        record({{"event", "component"},
                {"device", device_json(event.device)},
                {"component", event.component.key},
                {"name", event.component.name},
                {"step", "start"}});
    else
        line(event.device.name.empty()
                 ? say("updating {}", event.component.name).shown()
                 : say("updating {} of {}", event.component.name, event.device.name).shown());
}

// Percent, bytes, rate and time left all describe the phase's bytes; a phase
// that counts none shows its label alone, and the rate and the time left
// show only once the rate is known.
void Reporter::show(const ComponentProgress& event) {
    std::lock_guard lock(m_mutex);
    const update::ProgressRecord& report = event.report;
    const auto now = std::chrono::steady_clock::now();
    RunningComponent& view = running(event.device.id, event.component.name);
    const bool waiting = report.state == IFlasher::State::Waiting;
    const bool counted = update::counts_bytes(report);
    const auto percent = static_cast<std::int64_t>(update::phase_percent(report));
    const bool new_state = view.state != report.state;
    // Copied before the text is replaced below. It stays empty if the line was never on the
    // screen, so a phase nobody saw leaves nothing behind.
    const std::string previous = view.drawn ? view.text : std::string();
    if (new_state) {
        view.state = report.state;
        // Phases that count nothing have step -1 too, so they are reported when they begin and not
        // again until the state changes.
        view.last_step = -1;
        // A recorded session shows each component's phases in its timeline.
        session_record::event({{"k", "phase"},
                               {"device", event.device.id},
                               {"component", event.component.name},
                               {"phase", state_name(report.state)}});
    }
    // Fed with each report, before any of the returns below, so the rate does not depend on how
    // often something is printed.
    view.rate.take(report, now);
    switch (m_style) {
        case Style::Json: {
            // Waiting counts its seconds; a phase with bytes its percent.
            const std::int64_t step = waiting   ? static_cast<std::int64_t>(report.progress)
                                      : counted ? percent
                                                : -1;
            // Many reports fall within one percent: a second one at 41 percent in the same phase
            // prints no record.
            if (!new_state && step == view.last_step)
                return;
            view.last_step = step;
            const auto rate = view.rate.bytes_per_second();
            const auto left = view.rate.seconds_left();
            record({{"event", "progress"},
                    {"device", device_json(event.device)},
                    {"component", event.component.key},
                    {"name", event.component.name},
                    {"phase", state_name(report.state)},
                    {"percent", counted ? json(percent) : json()},
                    {"current", counted ? json(report.current) : json()},
                    {"total", counted ? json(report.total) : json()},
                    {"bytes_per_second", rate ? json(*rate) : json()},
                    {"seconds_left", waiting ? json(report.progress)
                                     : left  ? json(*left)
                                             : json()},
                    {"cancellable", report.cancellable}});
            return;
        }
        case Style::Lines: {
            // One line for every ten percent: 37 and 39 both give step 3 and the second stays
            // silent, while 40 gives 4 and prints.
            const std::int64_t step = counted ? percent / 10 : -1;
            if (!new_state && step == view.last_step)
                return;
            view.last_step = step;
            if (waiting)
                line(of_device(event.device, fmt::format("{}: {} {}s", event.component.name,
                                                         label_of(report.state), report.progress)));
            else if (counted)
                line(of_device(event.device,
                               say("{}: {} {}% ({} of {} bytes)", event.component.name,
                                   label_of(report.state), percent, report.current, report.total)
                                   .shown()));
            else
                line(of_device(event.device, fmt::format("{}: {}", event.component.name,
                                                         label_of(report.state))));
            return;
        }
        case Style::Bars: {
            // A download's bar may still be open on the current line; it has to be closed before
            // the board counts lines from here.
            end_bar();
            // Updated even when the redraw below is skipped, so the next drawing, whatever causes
            // it, shows the newest numbers.
            view.text = bar_text(event, view);
            // The phase that ended keeps its last line above the board.
            if (new_state && !previous.empty()) {
                // The old phase's line is written where the board began and the board is drawn
                // again beneath it, so it scrolls up with the other lasting text.
                clear_board();
                write(m_out, previous + "\n");
                draw_board();
                return;
            }
            // At most about ten redraws a second, and at once for a new phase.
            if (new_state || m_board_lines == 0 || now - m_board_drawn >= kRedrawInterval) {
                clear_board();
                draw_board();
            }
            return;
        }
    }
}

// The line of one component on the terminal.
std::string Reporter::bar_text(const ComponentProgress& event, const RunningComponent& view) const {
    // Several devices at once: each line starts with its device.
    const std::string device = m_fleet ? fmt::format("{:<32.32} ", event.device.name) : "";
    // The device's name is padded or cut to 32 characters, so that the bars of several devices
    // stand under each other.
    return device + component_bar_text(event, view);
}

std::string Reporter::component_bar_text(const ComponentProgress& event,
                                         const RunningComponent& view) const {
    const update::ProgressRecord& report = event.report;
    if (report.state == IFlasher::State::Waiting)
        return fmt::format("{:<20} {:<12} {}s", event.component.name, label_of(report.state),
                           report.progress);
    if (!update::counts_bytes(report))
        return fmt::format("{:<20} {}", event.component.name, label_of(report.state));
    const auto percent = static_cast<int>(update::phase_percent(report));
    // Rounds down: 50 percent fills 12 of 24 characters, 99 fills 23, and only 100 fills the bar.
    // The percentage has to lie between 0 and 100, as a negative count would turn into a huge size
    // in the strings below.
    const int filled = percent * kBarWidth / 100;
    const std::string shown = std::string(static_cast<std::size_t>(filled), '#') +
                              std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
    std::string text = fmt::format("{:<20} {:<12} [{}] {:3}%  ", event.component.name,
                                   label_of(report.state), shown, percent) +
                       say("{} of {}", human_bytes(static_cast<double>(report.current)),
                           human_bytes(static_cast<double>(report.total)))
                           .shown();
    if (const auto rate = view.rate.bytes_per_second())
        text += fmt::format("  {}/s", human_bytes(*rate));
    // 125 seconds are shown as "2:05 left".
    if (const auto left = view.rate.seconds_left())
        text += "  " + say("{}:{:02} left", *left / 60, *left % 60).shown();
    return text;
}

void Reporter::show(const ComponentEnded& event) {
    std::lock_guard lock(m_mutex);
    const char* outcome = update::outcome_word(event.outcome);
    session_record::event({{"k", "phase"},
                           {"device", event.device.id},
                           {"component", event.component.name},
                           {"phase", std::string("ended ") + outcome}});
    // The component's last line stays above the board; it leaves the board.
    const std::string key = event.device.id + '\n' + event.component.name;
    std::string last;
    const auto it = std::find_if(m_running.begin(), m_running.end(),
                                 [&](const auto& entry) { return entry.first == key; });
    // The entry goes in every style, and an end without an entry is accepted. The text is copied
    // first because erasing destroys it, and the board is cleared so that line() can draw it again
    // without this component.
    if (it != m_running.end()) {
        last = it->second.drawn ? it->second.text : std::string();
        clear_board();
        m_running.erase(it);
    }
    if (m_style == Style::Json) {
        record({{"event", "component"},
                {"device", device_json(event.device)},
                {"component", event.component.key},
                {"name", event.component.name},
                {"step", "end"},
                {"outcome", update::outcome_name(event.outcome)}});
        return;
    }
    // The board is off the screen at this point, so the last progress line comes out directly
    // above the outcome, and line() then redraws the rest.
    if (!last.empty())
        write(m_out, last + "\n");
    line(of_device(event.device, event.component.name + ": " + tr(outcome)));
}

void Reporter::show(const Message& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json)
        record({{"event", "message"},
                {"level", level_name(event.level)},
                {"text", event.text.english()}});
    else
        line(event.text.shown(), event.level == Level::Info ? m_out : m_diagnostics);
}

// Expects the caller to hold the mutex. The text is the English one whatever the user's language,
// so that scripts see the same words; "code" is the field to match on.
void Reporter::error_record(const Error& event) {
    json error = {
        {"event", "error"}, {"code", error_code_name(event.code)}, {"text", event.text.english()}};
    if (event.device)
        error["device"] = device_json(*event.device);
    record(error);
}

void Reporter::show(const Error& event) {
    std::lock_guard lock(m_mutex);
    // result_row is called here only to create the row. Its exit code comes later, from the
    // device's result, the summary or the end of the run.
    if (m_style == Style::Json) {
        // A device that an update stopped at is in the final result.
        if (event.device && m_command == "update")
            result_row(*event.device);
        error_record(event);
    } else
        line((event.device ? event.device->name + ": " : std::string()) + event.text.shown(),
             m_diagnostics);
}

void Reporter::show(const NoDevice&) {
    std::lock_guard lock(m_mutex);
    // Built and printed through the helpers and not by calling show() again, since the mutex is
    // already held here.
    const Error error{
        ErrorCode::NoDevice,
        say("No device found. Please make sure the device is connected and powered on."),
        {}};
    if (m_style == Style::Json)
        error_record(error);
    else
        line(error.text.shown(), m_diagnostics);
}

void Reporter::show(const CatalogLoaded& event) {
    std::lock_guard lock(m_mutex);
    const update::CatalogReport& report = event.report;
    const std::string summary = update::catalog_report_summary(report);
    if (m_style == Style::Json) {
        for (const auto& failure : report.failed)
            record({{"event", "message"},
                    {"level", "warning"},
                    {"text", "Catalog document left out: " + json_utils::describe(failure)}});
        for (const auto& warning : report.warnings)
            record({{"event", "message"}, {"level", "warning"}, {"text", "Catalog: " + warning}});
        for (const auto& component : report.unusable)
            error_record({ErrorCode::Catalog, "Catalog error: " + update::unusable_text(component),
                          std::nullopt});
        // The summary's weight depends on what is left: it is an error when the catalog is
        // unusable or has no models, and only a warning when models remain.
        if (!report.usable()) {
            error_record({ErrorCode::Catalog, summary, std::nullopt});
        } else if (report.models_left()) {
            if (!summary.empty())
                record({{"event", "message"}, {"level", "warning"}, {"text", summary}});
        } else {
            error_record({ErrorCode::Catalog, summary, std::nullopt});
        }
        return;
    }
    for (const auto& failure : report.failed)
        line(say("Catalog document left out: {}", json_utils::describe(failure)).shown(),
             m_diagnostics);
    for (const auto& warning : report.warnings)
        line(say("Catalog: {}", warning).shown(), m_diagnostics);
    for (const auto& component : report.unusable)
        line(say("Catalog error: {}", update::unusable_text(component)).shown(), m_diagnostics);
    // An empty summary means there is nothing to add, so a whole catalog prints no line at all.
    if (!summary.empty())
        line(Text(summary).shown(), m_diagnostics);
}

void Reporter::show(const UpdateResult& event) {
    std::lock_guard lock(m_mutex);
    using update::RunResult;
    if (m_style == Style::Json) {
        if (!event.error.empty())
            error_record({ErrorCode::UpdateFailed, event.error, event.device});
        const int code = exit_code_of(event.result);
        json ended = {{"event", "device-result"},
                      {"device", device_json(event.device)},
                      {"result", update::result_name(event.result)},
                      {"version", event.version},
                      {"components", outcomes_json(event.outcome, event.keys)},
                      {"left_out", left_out_json(event)},
                      {"installed", version_json(event.installed)},
                      {"exit_code", code}};
        if (event.installed.mixed())
            ended["mixed"] = event.installed.text;
        // The row takes over the result's fields without "event", since it becomes part of the
        // final record. With its exit code set here, Finished leaves the row alone. "mixed" is
        // copied only where the device is mixed.
        json& row = result_row(event.device);
        for (const char* key :
             {"result", "version", "components", "left_out", "installed", "mixed", "exit_code"})
            if (ended.contains(key))
                row[key] = ended[key];
        row["status"] = exit_status_name(code);
        record(ended);
        return;
    }
    if (!event.error.empty())
        line(say("Update failed: {}", event.error).shown(), m_diagnostics);
    // Being up to date counts as success. Any other result prints the outcome's summary, starting
    // on the line after the headline.
    const bool success = event.result == RunResult::Updated || event.result == RunResult::UpToDate;
    line(event.device.name + ": " +
         (success
              ? success_text(event)
              : (event.result == RunResult::Failed ? tr("update failed") : tr("update cancelled")) +
                    ":\n" + event.outcome.summary()));
}

void Reporter::show(const RackSummary& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        // The final result lists every device, those that never ran as well.
        json devices = json::array();
        // Each row is copied into a new array, because result_row may append to m_results while
        // this runs. The array then replaces m_results, which puts the devices in the summary's
        // order. Nothing is printed until Finished.
        for (const auto& summary_row : event.devices) {
            json row = result_row(summary_row.device);
            row["exit_code"] = summary_row.exit_code;
            row["status"] = exit_status_name(summary_row.exit_code);
            if (!summary_row.module_only.empty())
                row["module_only"] = summary_row.module_only;
            devices.push_back(std::move(row));
        }
        m_results = std::move(devices);
        return;
    }
    // A table: device, from -> to, result, time.
    std::size_t width = text_width(tr("DEVICE"));
    for (const auto& row : event.devices)
        width = std::max(width, text_width(row.device.name));
    // Longer text is kept whole and pushes its row to the right. The comparison guards the
    // unsigned subtraction, which would wrap for such text.
    const auto padded = [](const std::string& text, std::size_t columns) {
        return text + std::string(columns > text_width(text) ? columns - text_width(text) : 0, ' ');
    };
    line(tr("Summary:"));
    line("  " + padded(tr("DEVICE"), width) + "  " + padded(tr("VERSION"), 20) + "  " +
         padded(tr("RESULT"), 26) + "  " + tr("TIME"));
    for (const auto& row : event.devices) {
        // "-" when no version was chosen, and "? -> 2.1" when the version before the update is not
        // known.
        const std::string versions =
            row.to.empty() ? std::string("-")
                           : (row.from.empty() ? std::string("?") : row.from) + " -> " + row.to;
        // Rounded to the nearest second: 89.6 becomes 90 and is shown as 1:30.
        const auto secs = static_cast<long>(row.seconds + 0.5);
        line(fmt::format("  {}  {}  {}  {}:{:02}", padded(row.device.name, width),
                         padded(versions, 20), padded(summary_word(row), 26), secs / 60,
                         secs % 60));
    }
    for (const auto& row : event.devices)
        if (!row.module_only.empty())
            line(say("Network module {}: its USB device is not known, so it was updated as a "
                     "device of its own (only what it reaches itself). A rack file (--rack FILE) "
                     "pairs it with its USB device.",
                     row.module_only)
                     .shown());
}

void Reporter::show(const FleetStarted&) {
    std::lock_guard lock(m_mutex);
    // While m_fleet is set downloads print lines and open no bar, so one left from before is
    // closed now.
    end_bar();
    m_fleet = true;
}

void Reporter::show(const FleetEnded&) {
    std::lock_guard lock(m_mutex);
    m_fleet = false;
}

std::string Reporter::of_device(const DeviceRef& device, const std::string& text) const {
    // With a single device the name would only repeat itself, so the prefix appears only while
    // several are updated at once.
    return m_fleet && !device.name.empty() ? device.name + ": " + text : text;
}

void Reporter::show(const Finished& event) {
    std::lock_guard lock(m_mutex);
    // A second end is ignored, so the output has exactly one closing record.
    if (m_finished)
        return;
    if (m_style == Style::Json) {
        json result = {{"event", "result"},
                       {"exit_code", event.exit_code},
                       {"status", exit_status_name(event.exit_code)}};
        if (!m_command.empty())
            result["command"] = m_command;
        if (m_command == "update") {
            // One device's update ends with the run: a row without an exit
            // code yet has the run's.
            for (json& row : m_results)
                if (!row.contains("exit_code")) {
                    // Covers rows that hold only a device, such as one created by an error before
                    // any result arrived.
                    row["exit_code"] = event.exit_code;
                    row["status"] = exit_status_name(event.exit_code);
                }
            result["devices"] = m_results;
        }
        record(result);
    } else {
        // Moves off an open bar, so that whatever the terminal shows next begins on its own line.
        end_bar();
    }
    // Set last, because write() drops everything from here on and would drop the result too. The
    // caller closes the output stream right after this event, so a late event from another thread
    // must not reach it.
    m_finished = true;
}

}  // namespace korvan::cli
