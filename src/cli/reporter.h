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

#include <nlohmann/json.hpp>

#include "cli/report_events.h"

namespace korvan::cli {

enum class Style { Bars, Lines, Json };

// The version of the JSON events' shape that the start event names; it
// changes only when a field is taken away or changes its meaning.
inline constexpr int kEventSchema = 1;

class Reporter {
public:
    // Results and progress go to `out`; a text message that is a warning or
    // an error goes to `diagnostics` (none: `out` too).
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
    void show(const UpdateResult& event);
    void show(const RackSummary& event);
    void show(const FleetStarted& event);
    void show(const FleetEnded& event);
    void show(const Finished& event);

private:
    // Where one device's progress stands, for the rate and for showing each
    // step once.
    struct DeviceProgress {
        std::string last_url;
        std::optional<IFlasher::State> state;
        int last_step = -1;
        std::chrono::steady_clock::time_point phase_start;
        std::uint64_t phase_bytes = 0;
    };
    DeviceProgress& progress_of(const DeviceRef& device) { return m_progress[device.id]; }
    // The terminal's block of progress lines while several devices are
    // updated at once: one line per device, redrawn in place; other lines
    // are printed above it.
    void board_line(const DeviceRef& device, const std::string& text);
    void draw_board();
    void erase_board();
    bool board() const { return m_fleet && m_style == Style::Bars; }
    // A progress line of `device` in the style chosen: a board line, or the
    // bar of the one device.
    void device_bar(const DeviceRef& device, const std::string& text);
    // Names the device in a plain line while several are updated at once.
    std::string of_device(const DeviceRef& device, const std::string& text) const;

    void line(const std::string& text, std::FILE* stream = nullptr);
    void record(const nlohmann::json& value);
    void end_bar();
    void write(std::FILE* stream, const std::string& text);
    void bar(const std::string& text);
    void progress_bar(const ComponentProgress& event, int percent, bool new_state);
    void error_record(const Error& event);
    // The row of the final result for `device`, made on first use.
    nlohmann::json& result_row(const DeviceRef& device);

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
    std::map<std::string, DeviceProgress> m_progress;    // by device id
    bool m_fleet = false;
    std::vector<std::string> m_board_ids;
    std::vector<std::string> m_board_lines;
    std::size_t m_board_drawn = 0;  // lines of the board on the screen now
};

// The machine name of a flasher state ("programming", ...).
const char* state_name(IFlasher::State state);

// "1.5 MB", "12.0 KB", "512 B".
std::string human_bytes(double bytes);

}  // namespace korvan::cli
