#pragma once
// The user's locale for grouping digits, with a fallback when the C++ library
// cannot build the one the environment names.
#include <functional>
#include <locale>
#include <string>
#include <vector>

namespace korvan::util {

// The user's locale (the environment's); the classic locale when the C++
// library cannot build it, after telling `warn` why.
std::locale user_locale_or_classic(const std::function<void(const std::string&)>& warn = {});

// The locale the environment names for messages: the first of LC_ALL,
// LC_MESSAGES and LANG that is set, as the C library reads them.
std::string locale_asked();

// The language tag of a locale name: "de_DE.UTF-8@euro" -> "de-DE"; empty
// for C and POSIX.
std::string language_tag(std::string locale_name);

// The languages the user asks for, most wanted first, as tags ("de-DE"):
// LANGUAGE's list, then the locale named for messages. Empty where that is
// C or POSIX (LANGUAGE is then ignored, as the C library does).
std::vector<std::string> user_languages();

}  // namespace korvan::util
