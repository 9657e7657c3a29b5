#pragma once
// Joining the text of an HTML page entry of the catalog.
#include <string>

#include <nlohmann/json.hpp>

namespace json_utils {

// Joins the texts of `value` with line breaks: the elements of an array in
// order, the members of an object in key order, a text on its own; nothing for
// null. A non-text element raises the JSON library's type error.
std::string multiline_string(const nlohmann::json& value);

}  // namespace json_utils
