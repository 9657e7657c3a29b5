#pragma once
// How the command line shows what happens: progress bars on a terminal,
// plain lines otherwise, JSON lines with --json. Everything goes to the
// stream given; nothing else of the program writes there.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer/download_job.h"
#include "update/update_progress.h"

namespace korvan::cli {

enum class Style { Bars, Lines, Json };

class Reporter {
public:
    Reporter(std::FILE* out, Style style) : m_out(out), m_style(style) {}

    Style style() const { return m_style; }
    // A text line (ignored with --json).
    void line(const std::string& text);
    // A JSON record (printed only with --json).
    void record(const nlohmann::json& value);
    // A message for the user in every style: JSON as {"event":"message",...}.
    void message(const std::string& text, const char* level = "info");

    void download(const std::string& device, const DownloadJob::Snapshot& now);
    void component_started(const std::string& device, const std::string& component);
    void progress(const std::string& device, const std::string& component,
                  const update::ProgressRecord& report);
    void component_ended(const std::string& device, const std::string& component,
                         const char* outcome);

private:
    void end_bar();
    void write(const std::string& text);

    std::FILE* m_out;
    Style m_style;
    bool m_bar_open = false;
    std::string m_last_url;
    std::optional<IFlasher::State> m_state;
    int m_last_step = -1;
    std::chrono::steady_clock::time_point m_phase_start;
    std::uint64_t m_phase_bytes = 0;
};

// The machine name of a flasher state ("programming", ...).
const char* state_name(IFlasher::State state);

// "1.5 MB", "12.0 KB", "512 B".
std::string human_bytes(double bytes);

}  // namespace korvan::cli
