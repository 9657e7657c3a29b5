#include "cli/reporter.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalog/json_utils.h"
#include "cli/exit_codes.h"

namespace korvan::cli {

namespace {

using nlohmann::json;

constexpr int kBarWidth = 24;
// How often a terminal's progress lines are redrawn at most.
constexpr std::chrono::milliseconds kRedrawInterval(100);

std::string file_name_of(const std::string& url) {
    const auto slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string label_of(IFlasher::State state) {
    std::string label = IFlasher::state_label(state);
    while (!label.empty() && (label.back() == '.' || label.back() == ' '))
        label.pop_back();
    return label;
}

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

const char* level_name(Level level) {
    return level == Level::Warning ? "warning" : "info";
}

const char* stage_name(Stage::Kind kind) {
    return kind == Stage::Kind::Catalog ? "catalog" : "discovery";
}

const char* stage_text(Stage::Kind kind) {
    return kind == Stage::Kind::Catalog ? "Loading the device catalog..."
                                        : "Looking for devices...";
}

// A text that may be unknown: null when empty.
json known(const std::string& value) {
    return value.empty() ? json() : json(value);
}

// The machine name of a component's outcome: its English word, hyphenated
// ("updated", "not-started").
std::string outcome_name(update::ComponentOutcome outcome) {
    std::string name = update::outcome_word(outcome);
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

json outcomes_json(const update::RunOutcome& outcome, const std::vector<std::string>& keys) {
    json components = json::array();
    for (std::size_t i = 0; i < outcome.size(); ++i)
        components.push_back({{"component", i < keys.size() ? keys[i] : std::string()},
                              {"name", outcome.component(i)},
                              {"outcome", outcome_name(outcome.outcome(i))}});
    return components;
}

json left_out_json(const UpdateResult& event) {
    json components = json::array();
    for (std::size_t i = 0; i < event.left_out.size(); ++i)
        components.push_back(
            {{"component", i < event.left_out_keys.size() ? event.left_out_keys[i] : std::string()},
             {"name", event.left_out[i]}});
    return components;
}

// The word the summary of several devices gives each.
const char* summary_word(const RackSummary::Row& row) {
    if (row.up_to_date)
        return "up to date, nothing to do";
    return row.exit_code == EXIT_OK          ? "updated"
           : row.exit_code == EXIT_CANCELLED ? "cancelled"
                                             : "failed";
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// What the text of an update's end says of a device that ended well: nothing
// done, the whole package installed, or which components were and that the
// package is not complete.
std::string success_text(const UpdateResult& event) {
    if (event.result == update::RunResult::UpToDate)
        return event.left_out.empty()
                   ? "nothing to do, " + event.version +
                         " is already installed. Use --reinstall to program it again."
                   : "nothing to do, the chosen components already have " + event.version +
                         ". The package is not complete: " + joined(event.left_out) + " not at " +
                         event.version + ".";
    const std::string end = " You can now safely disconnect and power off the device.";
    if (event.left_out.empty())
        return "update successful, " + event.version + " installed." + end;
    std::vector<std::string> updated;
    for (std::size_t i = 0; i < event.outcome.size(); ++i)
        updated.push_back(event.outcome.component(i));
    return joined(updated) + " updated to " + event.version +
           ". The package is not complete: " + joined(event.left_out) + " not updated." + end;
}

}  // namespace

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
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (written && std::fflush(stream) == 0)
        return;
    if (stream == m_diagnostics)
        m_diagnostics_closed = true;
    if (stream == m_out)
        m_out_closed = true;
    SPDLOG_WARN("{} cannot be written ({}): nothing more is printed there; the run goes on",
                stream == m_out ? "standard output" : "standard error", std::strerror(errno));
}

void Reporter::end_bar() {
    if (m_bar_open)
        write(m_out, "\n");
    m_bar_open = false;
}

void Reporter::bar(const std::string& text) {
    write(m_out, "\r\033[K" + text);
    m_bar_open = true;
}

void Reporter::line(const std::string& text, std::FILE* stream) {
    end_bar();
    clear_board();
    write(stream ? stream : m_out, text + "\n");
    draw_board();
}

Reporter::RunningComponent& Reporter::running(const std::string& device,
                                              const std::string& component) {
    const std::string key = device + '\n' + component;
    for (auto& [name, view] : m_running)
        if (name == key)
            return view;
    return m_running.emplace_back(key, RunningComponent{}).second;
}

void Reporter::clear_board() {
    if (m_board_lines == 0)
        return;
    // Back to the board's first line, then everything below it goes.
    std::string text = "\r";
    if (m_board_lines > 1)
        text += fmt::format("\033[{}A", m_board_lines - 1);
    write(m_out, text + "\033[J");
    m_board_lines = 0;
}

void Reporter::draw_board() {
    if (m_style != Style::Bars || m_board_lines > 0)
        return;
    std::string text;
    for (auto& [name, view] : m_running) {
        if (view.text.empty())
            continue;
        text += (m_board_lines > 0 ? "\n" : "") + view.text;
        view.drawn = true;
        ++m_board_lines;
    }
    if (!text.empty())
        write(m_out, text);
    m_board_drawn = std::chrono::steady_clock::now();
}

void Reporter::record(const json& value) {
    write(m_out, value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

json& Reporter::result_row(const DeviceRef& device) {
    for (json& row : m_results)
        if (row["device"]["id"] == device.id)
            return row;
    m_results.push_back({{"device", device_json(device)}});
    return m_results.back();
}

void Reporter::show(const RunStarted& event) {
    std::lock_guard lock(m_mutex);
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
        for (const char* key : {"components", "connections", "access"})
            if (details.contains(key))
                listed[key] = details[key];
        record(listed);
        return;
    }
    line(std::to_string(event.index + 1) + ". " + event.device.name);
    if (details.contains("components"))
        for (const auto& [key, c] : details["components"].items())
            line("   " + key + ": firmware " + text(c["fw"]) + ", hardware " + text(c["hw"]));
    for (const json& c : details["connections"]) {
        std::string where;
        for (const char* param : {"location", "serial", "hostname", "ip", "port"})
            if (c["params"].contains(param))
                where += std::string(" ") + param + "=" + text(c["params"][param]);
        const std::string status = c.contains("access")
                                       ? "not accessible (" + text(c["access"]["message"]) + ")"
                                       : text(c["status"]);
        line("   connection " + text(c["description"]) + " (" + text(c["id"]) + "): " + status +
             where);
    }
}

void Reporter::show(const VersionsListed& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        json rows = json::array();
        for (const auto& row : event.rows)
            rows.push_back({{"component", row.key},
                            {"name", row.description},
                            {"current", known(row.current)},
                            {"new", row.version},
                            {"file", row.file},
                            {"update", row.connection != "ignored"}});
        record({{"event", "versions"},
                {"index", event.index},
                {"device", device_json(event.device)},
                {"current", known(event.current)},
                {"available", event.available},
                {"latest", known(event.latest)},
                {"selected", known(event.selected)},
                {"verdict", update::verdict_name(event.verdict.kind)},
                {"verdict_text", event.verdict.text},
                {"components", rows}});
        return;
    }
    std::string available;
    for (const auto& v : event.available)
        available += (available.empty() ? "" : ", ") + v;
    line(event.device.name);
    line("   installed: " + (event.current.empty() ? std::string("UNKNOWN") : event.current));
    line("   available: " + (available.empty() ? std::string("none") : available));
    line("   latest:    " + (event.latest.empty() ? std::string("none") : event.latest));
    line("   update to " + event.selected + ": " + event.verdict.text);
    for (const auto& row : event.rows)
        line("     " + row.description + ": " +
             (row.current.empty() ? std::string("?") : row.current) + " -> " + row.version +
             (row.connection != "ignored" ? "" : " (connection missing, skipped)"));
}

void Reporter::show(const DownloadProgress& event) {
    std::lock_guard lock(m_mutex);
    const DownloadJob::Snapshot& now = event.now;
    if (now.url.empty())
        return;
    std::string& last_url = m_last_url[event.device.id];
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
                line(of_device(event.device, "downloading " + file_name_of(now.url)));
            return;
        case Style::Bars: {
            // Several devices share the terminal: a line per file, no bar.
            if (m_fleet) {
                if (next_file)
                    line(of_device(event.device, "downloading " + file_name_of(now.url)));
                return;
            }
            if (next_file)
                end_bar();
            const std::string counts = now.total > 0
                                           ? human_bytes(static_cast<double>(now.done)) + " of " +
                                                 human_bytes(static_cast<double>(now.total))
                                           : human_bytes(static_cast<double>(now.done));
            bar(fmt::format("downloading {}  {}  {}/s", file_name_of(now.url), counts,
                            human_bytes(now.bytes_per_second)));
            return;
        }
    }
}

void Reporter::show(const ComponentStarted& event) {
    std::lock_guard lock(m_mutex);
    running(event.device.id, event.component.name) = RunningComponent{};
    if (m_style == Style::Json)
        record({{"event", "component"},
                {"device", device_json(event.device)},
                {"component", event.component.key},
                {"name", event.component.name},
                {"step", "start"}});
    else
        line("updating " + event.component.name +
             (event.device.name.empty() ? "" : " of " + event.device.name));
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
    const std::string previous = view.drawn ? view.text : std::string();
    if (new_state) {
        view.state = report.state;
        view.last_step = -1;
    }
    view.rate.take(report, now);
    switch (m_style) {
        case Style::Json: {
            // Waiting counts its seconds; a phase with bytes its percent.
            const std::int64_t step = waiting   ? static_cast<std::int64_t>(report.progress)
                                      : counted ? percent
                                                : -1;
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
            const std::int64_t step = counted ? percent / 10 : -1;
            if (!new_state && step == view.last_step)
                return;
            view.last_step = step;
            if (waiting)
                line(of_device(event.device, fmt::format("{}: {} {}s", event.component.name,
                                                         label_of(report.state), report.progress)));
            else if (counted)
                line(of_device(
                    event.device,
                    fmt::format("{}: {} {}% ({} of {} bytes)", event.component.name,
                                label_of(report.state), percent, report.current, report.total)));
            else
                line(of_device(event.device, fmt::format("{}: {}", event.component.name,
                                                         label_of(report.state))));
            return;
        }
        case Style::Bars: {
            end_bar();
            view.text = bar_text(event, view);
            // The phase that ended keeps its last line above the board.
            if (new_state && !previous.empty()) {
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
    const int filled = percent * kBarWidth / 100;
    const std::string shown = std::string(static_cast<std::size_t>(filled), '#') +
                              std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
    std::string text = fmt::format("{:<20} {:<12} [{}] {:3}%  {} of {}", event.component.name,
                                   label_of(report.state), shown, percent,
                                   human_bytes(static_cast<double>(report.current)),
                                   human_bytes(static_cast<double>(report.total)));
    if (const auto rate = view.rate.bytes_per_second())
        text += fmt::format("  {}/s", human_bytes(*rate));
    if (const auto left = view.rate.seconds_left())
        text += fmt::format("  {}:{:02} left", *left / 60, *left % 60);
    return text;
}

void Reporter::show(const ComponentEnded& event) {
    std::lock_guard lock(m_mutex);
    const char* outcome = update::outcome_word(event.outcome);
    // The component's last line stays above the board; it leaves the board.
    const std::string key = event.device.id + '\n' + event.component.name;
    std::string last;
    const auto it = std::find_if(m_running.begin(), m_running.end(),
                                 [&](const auto& entry) { return entry.first == key; });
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
                {"outcome", outcome_name(event.outcome)}});
        return;
    }
    if (!last.empty())
        write(m_out, last + "\n");
    line(of_device(event.device, event.component.name + ": " + outcome));
}

void Reporter::show(const Message& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json)
        record({{"event", "message"}, {"level", level_name(event.level)}, {"text", event.text}});
    else
        line(event.text, event.level == Level::Info ? m_out : m_diagnostics);
}

void Reporter::error_record(const Error& event) {
    json error = {{"event", "error"}, {"code", error_code_name(event.code)}, {"text", event.text}};
    if (event.device)
        error["device"] = device_json(*event.device);
    record(error);
}

void Reporter::show(const Error& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        // A device that an update stopped at is in the final result.
        if (event.device && m_command == "update")
            result_row(*event.device);
        error_record(event);
    } else
        line((event.device ? event.device->name + ": " : std::string()) + event.text,
             m_diagnostics);
}

void Reporter::show(const NoDevice&) {
    std::lock_guard lock(m_mutex);
    const Error error{ErrorCode::NoDevice,
                      "No device found. Please make sure the device is connected and powered on.",
                      {}};
    if (m_style == Style::Json)
        error_record(error);
    else
        line(error.text, m_diagnostics);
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
        if (report.models_left()) {
            if (!summary.empty())
                record({{"event", "message"}, {"level", "warning"}, {"text", summary}});
        } else {
            error_record({ErrorCode::Catalog, summary, std::nullopt});
        }
        return;
    }
    for (const auto& failure : report.failed)
        line("Catalog document left out: " + json_utils::describe(failure), m_diagnostics);
    for (const auto& warning : report.warnings)
        line("Catalog: " + warning, m_diagnostics);
    if (!summary.empty())
        line(summary, m_diagnostics);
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
                      {"exit_code", code}};
        json& row = result_row(event.device);
        for (const char* key : {"result", "version", "components", "left_out", "exit_code"})
            row[key] = ended[key];
        row["status"] = exit_status_name(code);
        record(ended);
        return;
    }
    if (!event.error.empty())
        line("Update failed: " + event.error, m_diagnostics);
    const bool success = event.result == RunResult::Updated || event.result == RunResult::UpToDate;
    line(event.device.name + ": " +
         (success ? success_text(event)
                  : std::string(event.result == RunResult::Failed ? "update failed"
                                                                  : "update cancelled") +
                        ":\n" + event.outcome.summary()));
}

void Reporter::show(const RackSummary& event) {
    std::lock_guard lock(m_mutex);
    if (m_style == Style::Json) {
        // The final result lists every device, those that never ran as well.
        json devices = json::array();
        for (const auto& summary_row : event.devices) {
            json row = result_row(summary_row.device);
            row["exit_code"] = summary_row.exit_code;
            row["status"] = exit_status_name(summary_row.exit_code);
            devices.push_back(std::move(row));
        }
        m_results = std::move(devices);
        return;
    }
    // A table: device, from -> to, result, time.
    std::size_t width = 6;
    for (const auto& row : event.devices)
        width = std::max(width, row.device.name.size());
    line("Summary:");
    line(fmt::format("  {:<{}}  {:<20}  {:<26}  {}", "DEVICE", width, "VERSION", "RESULT", "TIME"));
    for (const auto& row : event.devices) {
        const std::string versions =
            row.to.empty() ? std::string("-")
                           : (row.from.empty() ? std::string("?") : row.from) + " -> " + row.to;
        const auto secs = static_cast<long>(row.seconds + 0.5);
        line(fmt::format("  {:<{}}  {:<20}  {:<26}  {}:{:02}", row.device.name, width, versions,
                         summary_word(row), secs / 60, secs % 60));
    }
}

void Reporter::show(const FleetStarted&) {
    std::lock_guard lock(m_mutex);
    end_bar();
    m_fleet = true;
}

void Reporter::show(const FleetEnded&) {
    std::lock_guard lock(m_mutex);
    m_fleet = false;
}

std::string Reporter::of_device(const DeviceRef& device, const std::string& text) const {
    return m_fleet && !device.name.empty() ? device.name + ": " + text : text;
}

void Reporter::show(const Finished& event) {
    std::lock_guard lock(m_mutex);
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
                    row["exit_code"] = event.exit_code;
                    row["status"] = exit_status_name(event.exit_code);
                }
            result["devices"] = m_results;
        }
        record(result);
    } else {
        end_bar();
    }
    m_finished = true;
}

}  // namespace korvan::cli
