#include "ftdi/backend_reports.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace korvan::ftdi {
namespace {

std::atomic<FT_REPORT_HANDLER> g_log{nullptr};
std::mutex g_mutex;
std::vector<std::string> g_kept;

void receive(const char* line) {
    {
        std::lock_guard lock(g_mutex);
        if (std::find(g_kept.begin(), g_kept.end(), line) == g_kept.end())
            g_kept.emplace_back(line);
    }
    if (const FT_REPORT_HANDLER log = g_log)
        log(line);
}

}  // namespace

bool forward_backend_reports(FT_REPORT_HANDLER log) {
    // Looked up at run time: only the usb backend defines it, and a program
    // linked with another backend must still link (on every platform).
    using SetHandler = void (*)(FT_REPORT_HANDLER);
    const auto set_handler =
        reinterpret_cast<SetHandler>(dlsym(RTLD_DEFAULT, "FT_SetReportHandler"));
    if (!set_handler)
        return false;
    g_log = log;
    set_handler(log ? &receive : nullptr);
    return true;
}

std::vector<std::string> take_backend_reports() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_kept, {});
}

}  // namespace korvan::ftdi
