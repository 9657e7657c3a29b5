#include "cli/prompt.h"

#include <iostream>

#include "cli/stop_reasons.h"
#include "cli/text.h"

namespace korvan::cli {

std::string Prompt::ask(const std::string& question) {
    std::cerr << question << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer))
        throw Cancelled{};
    return answer;
}

bool Prompt::ask_yes_no(const std::string& question) {
    // TRANSLATORS: the answers of a yes/no question; "y" and "yes" are always taken too.
    const std::string answer = ask(question + " " + tr("[y/N]") + " ");
    return answer == "y" || answer == "Y" || answer == "yes" || answer == tr("y") ||
           answer == tr("yes");
}

}  // namespace korvan::cli
