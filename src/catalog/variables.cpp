#include <regex>

#include "catalog/json_utils.h"

namespace json_utils {
namespace {

// The value is inserted as it is: a "$" in it (a host name from the network,
// say) must not be read as a regex format sequence.
std::string literal_replacement(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '$')
            escaped += '$';
        escaped += c;
    }
    return escaped;
}

}  // namespace

json fill_variables(const json& value, const Variables& variables) {
    json copy = value;
    if (variables.empty())
        return copy;
    static const std::regex dollar("\\$");
    std::vector<std::pair<std::regex, std::string>> substitutions;
    substitutions.reserve(variables.size());
    for (const auto& [name, replacement] : variables) {
        // Only "$" is escaped; the rest of the name stays regex syntax.
        substitutions.emplace_back(std::regex(std::regex_replace(name, dollar, "\\$")),
                                   literal_replacement(replacement));
    }
    recursive_iterate(copy, [&](json::iterator it) {
        if (!it->is_string())
            return;
        std::string text = it->get<std::string>();
        for (const auto& [pattern, replacement] : substitutions)
            text = std::regex_replace(text, pattern, replacement);
        *it = std::move(text);
    });
    return copy;
}

}  // namespace json_utils
