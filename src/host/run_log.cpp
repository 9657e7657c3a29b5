#include "host/run_log.h"

#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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
    if (chosen.file.empty())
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
    spdlog::set_pattern("[%H:%M:%S.%e] [%^%l%$] [%s:%#] %v", spdlog::pattern_time_type::local);
    log_fatal_signals_to(file);
}

}  // namespace korvan::host
