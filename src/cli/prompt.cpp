/*
 * Asks a question on standard error, reads one line from standard input, and counts an ended input
 * as a cancel, not an answer.
 */
#include "cli/prompt.h"

#include <iostream>

#include "cli/stop_reasons.h"

namespace korvan::cli {

std::string Prompt::ask(const std::string& question) {
    std::cerr << question << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer))
        throw Cancelled{};
    return answer;
}

bool Prompt::ask_yes_no(const std::string& question) {
    const std::string answer = ask(question + " [y/N] ");
    return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace korvan::cli
