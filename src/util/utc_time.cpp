/*
 * Formats the current time in UTC through strftime; a text that does not fit the 64-byte buffer
 * comes back empty.
 */
#include "util/utc_time.h"

#include <chrono>
#include <ctime>

namespace korvan::util {

std::string utc_now(const char* format) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    const std::size_t size = std::strftime(text, sizeof text, format, &tm);
    return std::string(text, size);
}

}  // namespace korvan::util
