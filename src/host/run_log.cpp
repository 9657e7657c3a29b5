#include "host/run_log.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/user_folders.h"

namespace korvan::host {
namespace {

// A single run writes far less; the limit only stops a runaway log from
// filling the disk (passing it starts the next file early).
constexpr std::size_t kMaxLogBytes = 64 * 1024 * 1024;
// The appended log of the commands that only look keeps two files of this
// size at most.
constexpr std::size_t kMaxAppendedLogBytes = 4 * 1024 * 1024;

// "%*" in the pattern: "[<device tag>] " when the thread works for a device,
// nothing otherwise.
class DeviceTagFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string& tag = util::log_device();
        if (tag.empty())
            return;
        dest.push_back('[');
        dest.append(tag.data(), tag.data() + tag.size());
        dest.push_back(']');
        dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<DeviceTagFlag>();
    }
};

// Time of day with milliseconds, level, source file and line, the device
// (when there is one), the text. The date is on the log's first line.
constexpr const char* kLogPattern = "[%H:%M:%S.%e] [%^%l%$] [%s:%#] %*%v";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An option or query parameter name that may carry a secret.
bool secret_name(const std::string& name) {
    const std::string n = lower(name);
    for (const char* word : {"password", "passwd", "pass", "secret", "token", "credential",
                             "apikey", "api-key", "api_key", "auth"})
        if (n.find(word) != std::string::npos)
            return true;
    return false;
}

// `text` with the user information of a URL and the values of query
// parameters with secret names replaced.
std::string without_url_secrets(std::string text) {
    const auto scheme = text.find("://");
    if (scheme == std::string::npos)
        return text;
    const auto authority = scheme + 3;
    const auto authority_end = text.find_first_of("/?#", authority);
    const auto at =
        text.rfind('@', authority_end == std::string::npos ? text.size() - 1 : authority_end - 1);
    if (at != std::string::npos && at >= authority)
        text.replace(authority, at - authority, "***");
    const auto query = text.find('?');
    if (query == std::string::npos)
        return text;
    std::string out = text.substr(0, query + 1);
    std::size_t start = query + 1;
    while (start <= text.size()) {
        auto end = text.find_first_of("&#", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        const auto equals = pair.find('=');
        if (equals != std::string::npos && secret_name(pair.substr(0, equals)))
            out += pair.substr(0, equals + 1) + "***";
        else
            out += pair;
        if (end == text.size())
            break;
        out += text[end];
        if (text[end] == '#') {
            out += text.substr(end + 1);
            break;
        }
        start = end + 1;
    }
    return out;
}

std::string shell_quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"'") == std::string::npos)
        return arg;
    std::string out = "'";
    for (const char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::mutex g_settings_mutex;
RunLogSettings g_settings;

RunLogSettings settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings;
}

// The fatal-signal handler's state: this run's log file, opened a second time
// for appending, and the actions the handler replaced. A handler cannot be
// handed an object, so both live here; the descriptor is an atomic that is
// lock-free to read inside the handler, and the actions are written before
// the handler is installed and only read after.
std::atomic<int> g_fatal_log_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct FatalSignal {
    int number;
    std::string_view line;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "[fatal] signal SIGSEGV (invalid memory access) ended the program\n"},
    {SIGABRT, "[fatal] signal SIGABRT (abort) ended the program\n"},
    {SIGBUS, "[fatal] signal SIGBUS (bus error) ended the program\n"},
    {SIGFPE, "[fatal] signal SIGFPE (arithmetic error) ended the program\n"},
    {SIGILL, "[fatal] signal SIGILL (illegal instruction) ended the program\n"},
};
constexpr std::size_t kFatalSignalCount = std::size(kFatalSignals);
struct sigaction g_replaced_actions[kFatalSignalCount];

// Runs inside the signal handler, so it calls only async-signal-safe
// functions (write, sigaction, raise): no allocation, no lock, no stdio, no
// spdlog. The logger flushes every line as it is written, so no log text
// waits in a buffer; the handler only adds the line that names the signal.
// Then it puts back the action it replaced (the default, or a sanitizer's
// report) and raises the signal again, which takes that course as soon as
// the handler returns.
extern "C" void log_fatal_signal(int number) {
    const int fd = g_fatal_log_fd.load();
    for (std::size_t i = 0; i < kFatalSignalCount; ++i) {
        if (kFatalSignals[i].number != number)
            continue;
        if (fd >= 0) {
            const ssize_t ignored =
                ::write(fd, kFatalSignals[i].line.data(), kFatalSignals[i].line.size());
            (void)ignored;  // nothing is left to report a failed write to
        }
        ::sigaction(number, &g_replaced_actions[i], nullptr);
    }
    std::raise(number);
}

// Points the fatal-signal handler at `file` and installs it where it is not
// yet (a later run log only replaces the earlier one's descriptor).
void log_fatal_signals_to(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int previous = g_fatal_log_fd.exchange(fd);
    if (previous >= 0)
        ::close(previous);
    struct sigaction action {};
    action.sa_handler = log_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < kFatalSignalCount; ++i) {
        struct sigaction current {};
        if (::sigaction(kFatalSignals[i].number, nullptr, &current) != 0 ||
            current.sa_handler == log_fatal_signal)
            continue;
        g_replaced_actions[i] = current;
        ::sigaction(kFatalSignals[i].number, &action, nullptr);
    }
}

}  // namespace

void set_run_log_settings(RunLogSettings settings) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(settings);
}

std::filesystem::path run_log_path() {
    const RunLogSettings chosen = settings();
    if (!chosen.file.empty())
        return chosen.file;
    return ensure_user_folder(UserFolder::state) / chosen.state_log_name;
}

void start_run_log() {
    const RunLogSettings chosen = settings();
    const std::string file = run_log_path().string();
    std::vector<spdlog::sink_ptr> sinks;
    if (chosen.file.empty() && chosen.append)
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, kMaxAppendedLogBytes, 1, false));
    else if (chosen.file.empty())
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, kMaxLogBytes, KEPT_RUN_LOGS - 1, true));
    else
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true));
    if (chosen.verbose)
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    auto logger = std::make_shared<spdlog::logger>("KorvanUpdater", sinks.begin(), sinks.end());
    logger->set_level(chosen.verbose ? spdlog::level::debug : spdlog::level::info);
    // Each line reaches the file when it is written: a kill or a crash
    // mid-update leaves the log up to its last step. A run writes a few
    // hundred lines, so the cost is nothing.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<DeviceTagFlag>('*').set_pattern(kLogPattern);
    spdlog::set_formatter(std::move(formatter));
    log_fatal_signals_to(file);
}

std::string loggable_command_line(const std::vector<std::string>& args) {
    std::string line;
    bool value_is_secret = false;
    for (const std::string& arg : args) {
        std::string shown = arg;
        if (value_is_secret) {
            shown = "***";
            value_is_secret = false;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            const auto equals = arg.find('=');
            const std::string name = arg.substr(0, equals);
            if (secret_name(name)) {
                if (equals == std::string::npos)
                    value_is_secret = true;
                else
                    shown = name + "=***";
            } else if (equals != std::string::npos) {
                shown = name + "=" + without_url_secrets(arg.substr(equals + 1));
            }
        } else {
            shown = without_url_secrets(arg);
        }
        if (!line.empty())
            line += ' ';
        line += shell_quoted(shown);
    }
    return line;
}

std::string run_log_heading(const std::string& program, const std::string& version) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char when[64];
    const std::size_t size = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z (%Z)", &local);
    return std::string(when, size) + " " + program + " " + version;
}

}  // namespace korvan::host
