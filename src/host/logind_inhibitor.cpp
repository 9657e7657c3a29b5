#include "host/logind_inhibitor.h"

#ifdef KORVAN_HAVE_LOGIND
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#endif

namespace korvan::host {

namespace {

#ifdef KORVAN_HAVE_LOGIND
// A logind that does not answer must not hold up the update for the bus's
// default 25 seconds.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// Owns what one request to logind needs, on every path out.
struct BusCall {
    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusCall() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
    }
};

// Whether the bus said that nobody owns logind's name.
bool logind_missing(const sd_bus_error& error) {
    return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}
#endif

}  // namespace

LogindInhibitor::LogindInhibitor([[maybe_unused]] const std::string& reason) {
#ifdef KORVAN_HAVE_LOGIND
    BusCall request;
    int result = sd_bus_open_system(&request.bus);
    if (result < 0) {
        m_why_not = std::string("no system bus: ") + std::strerror(-result);
        return;
    }
    result = sd_bus_message_new_method_call(request.bus, &request.call, "org.freedesktop.login1",
                                            "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "Inhibit");
    if (result >= 0)
        result = sd_bus_message_append(request.call, "ssss", "sleep:shutdown", "KorvanUpdater",
                                       reason.c_str(), "block");
    if (result >= 0)
        result = sd_bus_call(request.bus, request.call, kCallTimeoutUsec, &request.error,
                             &request.reply);
    if (result < 0) {
        m_status = logind_missing(request.error) ? Status::absent : Status::refused;
        m_why_not = request.error.message ? request.error.message : std::strerror(-result);
        return;
    }
    int lock = -1;
    // The message owns the descriptor it carries; the lock lives in a copy.
    if (sd_bus_message_read(request.reply, "h", &lock) >= 0 && lock >= 0)
        m_fd = fcntl(lock, F_DUPFD_CLOEXEC, 3);
    if (m_fd < 0) {
        m_status = Status::refused;
        m_why_not = "logind's answer carried no lock";
        return;
    }
    m_status = Status::held;
#else
    m_why_not = "built without logind";
#endif
}

LogindInhibitor::~LogindInhibitor() {
#ifdef KORVAN_HAVE_LOGIND
    if (m_fd >= 0)
        close(m_fd);
#endif
}

}  // namespace korvan::host
