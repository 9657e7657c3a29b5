#include <cstdio>
#include <mutex>

#include "mdns/mdns.h"

namespace mdns_cpp {

namespace {

// The sink is process-wide by design of the interface: one query at a time
// owns it. The mutex only keeps a replacement from tearing a running call.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

Logger::Sink& sink() {
    static Logger::Sink s;
    return s;
}

}  // namespace

void Logger::setLoggerSink(Sink new_sink) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(new_sink);
}

void Logger::log(const std::string& line) {
    Sink current;
    {
        std::lock_guard lock(sink_mutex());
        current = sink();
    }
    if (current) {
        current(line);
    } else {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace mdns_cpp
