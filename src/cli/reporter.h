#pragma once
// How the command line shows what happens: progress bars on a terminal,
// plain lines otherwise, JSON lines with --json. Each event of
// report_events.h is shown once, in the style chosen; nothing else of the
// program writes to the output stream. Results and progress go to the output
// stream, errors and warnings in text to the diagnostics stream; JSON lines
// all go to the output stream, one object per line, the shape of each fixed
// by doc/korvan-update-events.schema.json. Nothing is shown after Finished.
// Safe to call from any thread. A stream that cannot be written (a closed
// pipe) is given up, said once in the log, and never stops the caller.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/report_events.h"

namespace korvan::cli {

enum class Style { Bars, Lines, Json };

// The version of the JSON events' shape that the start event names; it
// changes only when a field is taken away or changes its meaning.
inline constexpr int kEventSchema = 2;

class Reporter {
public:
    // Results and progress go to `out`; a text message that is a warning or
    // an error goes to `diagnostics` (none: `out` too), and so does the
    // catalog's report.
    Reporter(std::FILE* out, Style style, std::FILE* diagnostics = nullptr)
        : m_out(out), m_diagnostics(diagnostics ? diagnostics : out), m_style(style) {}

    Style style() const { return m_style; }

    void show(const RunStarted& event);
    void show(const Stage& event);
    void show(const DeviceListed& event);
    void show(const VersionsListed& event);
    void show(const DownloadProgress& event);
    void show(const ComponentStarted& event);
    void show(const ComponentProgress& event);
    void show(const ComponentEnded& event);
    void show(const Message& event);
    void show(const Error& event);
    void show(const NoDevice& event);
    void show(const CatalogLoaded& event);
    void show(const UpdateResult& event);
    void show(const RackSummary& event);
    void show(const FleetStarted& event);
    void show(const FleetEnded& event);
    void show(const Finished& event);
    // The journal's events (reporter_journal.cpp).
    void show(const InterruptedFound& event);
    void show(const HistoryListed& event);

private:
    void line(const std::string& text, std::FILE* stream = nullptr);
    void record(const nlohmann::json& value);
    void end_bar();
    void write(std::FILE* stream, const std::string& text);
    void bar(const std::string& text);
    void progress_bar(const ComponentProgress& event, int percent, bool new_state);
    void error_record(const Error& event);
    // The row of the final result for `device`, made on first use.
    nlohmann::json& result_row(const DeviceRef& device);

    // What the reporter keeps of one running component: its phase, the last
    // step it printed, the phase's rate and (on a terminal) its line.
    struct RunningComponent {
        std::optional<IFlasher::State> state;
        std::int64_t last_step = -1;
        update::PhaseRate rate;
        std::string text;
        bool drawn = false;
    };
    RunningComponent& running(const std::string& device, const std::string& component);
    // The lines of the running components at the bottom of the terminal, one
    // per component in the order they started: taken off before any other
    // text, drawn again after it.
    void clear_board();
    void draw_board();
    std::string bar_text(const ComponentProgress& event, const RunningComponent& view) const;
    std::string component_bar_text(const ComponentProgress& event,
                                   const RunningComponent& view) const;
    // Names the device in a line while several are updated at once.
    std::string of_device(const DeviceRef& device, const std::string& text) const;

    std::mutex m_mutex;
    std::FILE* m_out;
    std::FILE* m_diagnostics;
    Style m_style;
    bool m_out_closed = false;
    bool m_diagnostics_closed = false;
    bool m_bar_open = false;
    bool m_finished = false;
    std::string m_command;
    nlohmann::json m_results = nlohmann::json::array();  // a row per device updated
    std::map<std::string, std::string> m_last_url;       // by device id
    bool m_fleet = false;                                // several devices are updated at once
    // Keyed by device and component, in the order they started.
    std::vector<std::pair<std::string, RunningComponent>> m_running;
    std::size_t m_board_lines = 0;  // lines of the board on the terminal now
    std::chrono::steady_clock::time_point m_board_drawn;
};

// The machine name of a flasher state ("programming", ...).
const char* state_name(IFlasher::State state);

// "1.5 MB", "12.0 KB", "512 B".
std::string human_bytes(double bytes);

}  // namespace korvan::cli
