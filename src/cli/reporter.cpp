#include "cli/reporter.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvan::cli {

namespace {

constexpr int kBarWidth = 24;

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

void Reporter::write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), m_out);
    std::fflush(m_out);
}

void Reporter::end_bar() {
    if (m_bar_open)
        write("\n");
    m_bar_open = false;
}

void Reporter::line(const std::string& text) {
    if (m_style == Style::Json)
        return;
    end_bar();
    write(text + "\n");
}

void Reporter::record(const nlohmann::json& value) {
    if (m_style == Style::Json)
        write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void Reporter::message(const std::string& text, const char* level) {
    if (m_style == Style::Json)
        record({{"event", "message"}, {"level", level}, {"text", text}});
    else
        line(text);
}

void Reporter::download(const std::string& device, const DownloadJob::Snapshot& now) {
    if (now.url.empty())
        return;
    const bool next_file = now.url != m_last_url;
    m_last_url = now.url;
    switch (m_style) {
        case Style::Json:
            record({{"event", "download"},
                    {"device", device},
                    {"file", file_name_of(now.url)},
                    {"done", now.done},
                    {"total", now.total},
                    {"bytes_per_second", now.bytes_per_second}});
            break;
        case Style::Lines:
            if (next_file)
                line("downloading " + file_name_of(now.url));
            break;
        case Style::Bars: {
            if (next_file)
                end_bar();
            const std::string counts = now.total > 0
                                           ? human_bytes(static_cast<double>(now.done)) + " of " +
                                                 human_bytes(static_cast<double>(now.total))
                                           : human_bytes(static_cast<double>(now.done));
            write(fmt::format("\r\033[Kdownloading {}  {}  {}/s", file_name_of(now.url), counts,
                              human_bytes(now.bytes_per_second)));
            m_bar_open = true;
            break;
        }
    }
}

void Reporter::component_started(const std::string& device, const std::string& component) {
    m_state.reset();
    m_last_step = -1;
    if (m_style == Style::Json)
        record({{"event", "component"},
                {"device", device},
                {"component", component},
                {"status", "started"}});
    else
        line("updating " + component + (device.empty() ? "" : " of " + device));
}

void Reporter::progress(const std::string& device, const std::string& component,
                        const update::ProgressRecord& report) {
    const bool waiting = report.state == IFlasher::State::Waiting;
    const int percent =
        waiting ? 0 : static_cast<int>(std::min<std::uint64_t>(report.progress, 1000) / 10);
    const bool new_state = m_state != report.state;
    if (new_state) {
        m_state = report.state;
        m_phase_start = std::chrono::steady_clock::now();
        m_phase_bytes = report.current;
        m_last_step = -1;
    }
    switch (m_style) {
        case Style::Json:
            if (!new_state && percent == m_last_step)
                return;
            m_last_step = percent;
            record({{"event", "progress"},
                    {"device", device},
                    {"component", component},
                    {"phase", state_name(report.state)},
                    {"percent", percent},
                    {"current", report.current},
                    {"total", report.total},
                    {"seconds_left", waiting ? report.progress : 0},
                    {"cancellable", report.cancellable}});
            return;
        case Style::Lines: {
            const int step = percent / 10;
            if (!new_state && step == m_last_step)
                return;
            m_last_step = step;
            line(waiting
                     ? fmt::format("{}: {} {}s", component, label_of(report.state), report.progress)
                     : fmt::format("{}: {} {}% ({} of {} bytes)", component, label_of(report.state),
                                   percent, report.current, report.total));
            return;
        }
        case Style::Bars: {
            if (new_state)
                end_bar();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - m_phase_start)
                    .count();
            const double moved =
                static_cast<double>(report.current - std::min(report.current, m_phase_bytes));
            const double rate = seconds > 0.2 ? moved / seconds : 0;
            std::string left = "--:--";
            if (rate > 0 && report.total >= report.current) {
                const auto secs =
                    static_cast<long>(static_cast<double>(report.total - report.current) / rate);
                left = fmt::format("{}:{:02}", secs / 60, secs % 60);
            }
            const int filled = percent * kBarWidth / 100;
            const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                                    std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
            write(waiting ? fmt::format("\r\033[K{:<20} {:<12} {}s", component,
                                        label_of(report.state), report.progress)
                          : fmt::format("\r\033[K{:<20} {:<12} [{}] {:3}%  {} of {}  {}/s  {} left",
                                        component, label_of(report.state), bar, percent,
                                        human_bytes(static_cast<double>(report.current)),
                                        human_bytes(static_cast<double>(report.total)),
                                        human_bytes(rate), left));
            m_bar_open = true;
            return;
        }
    }
}

void Reporter::component_ended(const std::string& device, const std::string& component,
                               const char* outcome) {
    if (m_style == Style::Json)
        record({{"event", "component"},
                {"device", device},
                {"component", component},
                {"status", outcome}});
    else
        line(component + ": " + outcome);
}

}  // namespace korvan::cli
