#include "host/run_log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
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

}  // namespace

void set_run_log_settings(RunLogSettings settings) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(settings);
}

std::filesystem::path run_log_path() {
    const RunLogSettings chosen = settings();
    if (!chosen.file.empty())
        return chosen.file;
    return ensure_user_folder(UserFolder::state) / "KorvanUpdater.log";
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
    spdlog::set_default_logger(logger);
    spdlog::set_pattern("[%H:%M:%S.%e] [%^%l%$] [%s:%#] %v", spdlog::pattern_time_type::local);
}

}  // namespace korvan::host
