#pragma once
// A text of the catalog that the user reads (a page's title and text, the
// tool's name, a connection's or a component's description, a hint) may be
// given as it is (a string, or a list of lines) or in several languages: an
// object of language tags to such texts, {"en": "Connect device", "de":
// "Gerät anschließen"}. The catalog keeps such an object as any other value
// (signatures, includes and merges see it as it stands); the code that shows
// the text picks the language here.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::catalog {

// `value` in the first of `languages` it has (the tag itself, or its
// language alone: "de-AT" takes "de"; tags compared without regard to case
// or to '_' against '-'), else in "en", else in its first entry. Anything
// but an object is returned as it is.
nlohmann::json text_in_language(const nlohmann::json& value,
                                const std::vector<std::string>& languages);

// The same in the languages the user asks for (util::user_languages()).
nlohmann::json text_in_user_language(const nlohmann::json& value);

}  // namespace korvan::catalog
