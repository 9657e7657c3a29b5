#include "host/logind_inhibitor.h"

#include <spdlog/spdlog.h>

#ifdef KORVAN_HAVE_LOGIND
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <cstring>
#endif

namespace korvan::host {

namespace {

#ifdef KORVAN_HAVE_LOGIND
// A "block" inhibitor lock on sleep and shutdown from logind on the system
// bus; -1 when there is no bus or logind refuses.
int take_logind_lock(const std::string& reason) {
    sd_bus* bus = nullptr;
    int result = sd_bus_open_system(&bus);
    if (result < 0) {
        SPDLOG_WARN("no system bus for a sleep inhibitor: {}", std::strerror(-result));
        return -1;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int fd = -1;
    result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                "sleep:shutdown", "KorvanUpdater", reason.c_str(), "block");
    if (result < 0) {
        SPDLOG_WARN("logind gave no sleep inhibitor: {}",
                    error.message ? error.message : std::strerror(-result));
    } else {
        int lock = -1;
        // The message owns the descriptor it carries; the lock lives in a copy.
        if (sd_bus_message_read(reply, "h", &lock) >= 0 && lock >= 0)
            fd = fcntl(lock, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return fd;
}
#endif

}  // namespace

LogindInhibitor::LogindInhibitor([[maybe_unused]] const std::string& reason) {
#ifdef KORVAN_HAVE_LOGIND
    m_fd = take_logind_lock(reason);
#endif
}

LogindInhibitor::~LogindInhibitor() {
#ifdef KORVAN_HAVE_LOGIND
    if (m_fd >= 0)
        close(m_fd);
#endif
}

}  // namespace korvan::host
