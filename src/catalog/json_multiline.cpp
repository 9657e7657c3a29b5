/*
 * Ends each text with a line break, then drops the last one.
 */
#include "catalog/json_multiline.h"

namespace json_utils {

std::string multiline_string(const nlohmann::json& value) {
    std::string text;
    for (const auto& element : value) {
        text += element.get<std::string>();
        text += '\n';
    }
    // Null or an empty list adds nothing, and pop_back() needs a character.
    if (!text.empty())
        text.pop_back();
    return text;
}

}  // namespace json_utils
