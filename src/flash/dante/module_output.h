#pragma once
// Watches what a Dante module prints while it updates, line by line, for the
// texts with which a module says that something went wrong ("flash write
// FAILED", "tftp download error", "sh: netflash3: not found", ...).
#include <optional>
#include <string>
#include <string_view>

namespace dante {

// Whether a line of the module's output tells of a failure (case ignored).
bool is_failure_text(std::string_view line);

class ModuleOutput {
public:
    // Watching begins with the command just sent: a line that is its echo
    // is the shell's, not the module's word.
    void start(const std::string& command);
    void stop();
    bool watching() const { return m_watching; }

    // Takes the next text received; the first ended line that tells of a
    // failure, trimmed.
    std::optional<std::string> feed(std::string_view text);
    // The failure told in the line not ended yet, if any.
    std::optional<std::string> unfinished() const;

private:
    // The longest unended line kept: a module that sends dots without end
    // is watched in its newest part.
    static constexpr std::size_t kLineKept = 4096;

    bool m_watching = false;
    std::string m_command;  // trimmed
    std::string m_line;
};

}  // namespace dante
