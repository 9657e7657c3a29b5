#pragma once
// Questions to the user on the terminal: asked on standard error, answered
// on standard input. Where there is no terminal nothing is asked and the
// commands name the flag that answers instead.
#include <string>

namespace korvan::cli {

class Prompt {
public:
    explicit Prompt(bool terminal) : m_terminal(terminal) {}

    // Standard input and output are a terminal: a user can answer.
    bool can_ask() const { return m_terminal; }
    // The line answered; throws Cancelled when the input ends.
    std::string ask(const std::string& question);
    // True for "y", "Y" or "yes"; anything else is a no.
    bool ask_yes_no(const std::string& question);

private:
    bool m_terminal;
};

}  // namespace korvan::cli
