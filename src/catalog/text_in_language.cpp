/*
 * Picks one text out of an object of language tags by trying the wanted languages in order, then
 * English, then the first entry.
 */
#include "catalog/text_in_language.h"

#include <algorithm>
#include <cctype>

#include "util/user_locale.h"

namespace korvan::catalog {

namespace {

std::string normal_tag(std::string tag) {
    for (char& c : tag)
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tag;
}

// Scans the entries because their keys need normalising too. The pointer leads into value and must
// not outlive it.
const nlohmann::json* entry_for(const nlohmann::json& value, const std::string& tag) {
    const std::string wanted = normal_tag(tag);
    for (const auto& [key, text] : value.items())
        if (normal_tag(key) == wanted)
            return &text;
    return nullptr;
}

}  // namespace

nlohmann::json text_in_language(const nlohmann::json& value,
                                const std::vector<std::string>& languages) {
    if (!value.is_object() || value.empty())
        return value;
    // A tag's short form comes before the next language: for "de-AT", "fr", an object with "de"
    // and "fr" gives "de".
    for (const std::string& tag : languages) {
        if (const auto* text = entry_for(value, tag))
            return *text;
        if (const auto dash = tag.find_first_of("-_"); dash != std::string::npos)
            if (const auto* text = entry_for(value, tag.substr(0, dash)))
                return *text;
    }
    if (const auto* text = entry_for(value, "en"))
        return *text;
    // A first entry exists, since an empty object was returned above.
    return value.begin().value();
}

nlohmann::json text_in_user_language(const nlohmann::json& value) {
    return text_in_language(value, util::user_languages());
}

}  // namespace korvan::catalog
