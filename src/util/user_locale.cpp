/*
 * Works out the user's locale and languages from the environment; user_languages takes the name
 * locale_asked finds and passes it and LANGUAGE's entries through language_tag.
 */
#include "util/user_locale.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace korvan::util {

std::locale user_locale_or_classic(const std::function<void(const std::string&)>& warn) {
    try {
        return std::locale("");
    } catch (const std::exception& e) {
        // The default `warn` is an empty function, and calling that would throw.
        if (warn)
            warn(e.what());
        return std::locale::classic();
    }
}

std::string locale_asked() {
    // A variable set to an empty text is passed over like an unset one.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return {};
}

std::string language_tag(std::string locale_name) {
    locale_name = locale_name.substr(0, locale_name.find_first_of(".@"));
    if (locale_name == "C" || locale_name == "POSIX")
        return {};
    std::replace(locale_name.begin(), locale_name.end(), '_', '-');
    return locale_name;
}

std::vector<std::string> user_languages() {
    std::vector<std::string> tags;
    const std::string asked = language_tag(locale_asked());
    if (asked.empty())
        return tags;
    if (const char* language = std::getenv("LANGUAGE")) {
        const std::string list = language;
        // With "de:en" `start` goes 0, 3, 6, and 6 is past the size of 5, which ends the loop.
        // Where no ':' is left, `end` is the size.
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (std::string tag = language_tag(list.substr(start, end - start)); !tag.empty())
                tags.push_back(tag);
            start = end + 1;
        }
    }
    tags.push_back(asked);
    return tags;
}

}  // namespace korvan::util
