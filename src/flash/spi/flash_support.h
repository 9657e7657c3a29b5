#pragma once
// Helpers shared by the files of the SPI flash programmer.
#include <chrono>
#include <locale>
#include <string>
#include <string_view>
#include <utility>

#include "util/format_compat.h"

namespace spi_flash {

// Between status reads while a page program runs.
constexpr std::chrono::milliseconds kPagePollInterval(1);

template <typename... Args>
std::string message(std::string_view text, Args&&... args) {
    return format_compat::format(std::locale::classic(), text, std::forward<Args>(args)...);
}

// Adds the time of its scope to a total.
class ScopeTimer {
public:
    explicit ScopeTimer(std::chrono::nanoseconds& total)
        : m_total(total), m_start(std::chrono::steady_clock::now()) {}
    ~ScopeTimer() { m_total += std::chrono::steady_clock::now() - m_start; }
    ScopeTimer(const ScopeTimer&) = delete;
    ScopeTimer& operator=(const ScopeTimer&) = delete;

private:
    std::chrono::nanoseconds& m_total;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace spi_flash
