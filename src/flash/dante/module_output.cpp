#include "flash/dante/module_output.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace dante {

namespace {

// In lower case; a line that holds one of them tells of a failure.
constexpr std::array<std::string_view, 11> kFailureTexts = {
    "fail",  "error",   "not found", "no such file", "denied", "usage:",
    "abort", "invalid", "cannot",    "can't",        "unable",
};

std::string trimmed(std::string_view text) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!text.empty() && space(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && space(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

bool is_failure_text(std::string_view line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(kFailureTexts.begin(), kFailureTexts.end(), [&](std::string_view text) {
        return lower.find(text) != std::string::npos;
    });
}

void ModuleOutput::start(const std::string& command) {
    m_watching = true;
    m_command = trimmed(command);
    m_line.clear();
}

void ModuleOutput::stop() {
    m_watching = false;
    m_line.clear();
}

std::optional<std::string> ModuleOutput::feed(std::string_view text) {
    if (!m_watching)
        return std::nullopt;
    std::optional<std::string> failure;
    for (char c : text) {
        if (c != '\n') {
            m_line += c;
            if (m_line.size() > kLineKept)
                m_line.erase(0, m_line.size() - kLineKept / 2);
            continue;
        }
        std::string line = trimmed(m_line);
        m_line.clear();
        if (!failure && line != m_command && is_failure_text(line))
            failure = std::move(line);
    }
    return failure;
}

std::optional<std::string> ModuleOutput::unfinished() const {
    std::string line = trimmed(m_line);
    // What follows the shell's prompt is no longer netflash's.
    if (line.ends_with("#"))
        line = trimmed(line.substr(0, line.size() - 1));
    if (!m_watching || line == m_command || !is_failure_text(line))
        return std::nullopt;
    return line;
}

}  // namespace dante
