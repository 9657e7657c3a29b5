#include "host/user_language.h"

#include <libintl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korvan::host {

namespace {

// The first of LC_ALL, LC_MESSAGES and LANG that is set, as the C library
// reads them.
std::string locale_asked() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return {};
}

// "de_DE.UTF-8@euro" -> "de-DE"; "" for C and POSIX.
std::string tag_of(std::string name) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return {};
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

std::filesystem::path catalog_folder() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return "/usr/share/locale";
    const std::filesystem::path beside = program.parent_path() / "share/locale";
    if (std::filesystem::is_directory(beside, error))
        return beside;
    return program.parent_path().parent_path() / "share/locale";
}

}  // namespace

void use_user_language() {
    if (!std::setlocale(LC_ALL, "")) {
        // The system has no such locale: its language is kept for the texts.
        const std::string asked = locale_asked();
        if (!std::setlocale(LC_ALL, "C.UTF-8"))
            std::setlocale(LC_ALL, "C");
        const char* language = std::getenv("LANGUAGE");
        if (!tag_of(asked).empty() && (!language || !*language))
            setenv("LANGUAGE", asked.c_str(), 1);
    }
    bindtextdomain(kTextDomain, catalog_folder().c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}

std::vector<std::string> user_languages() {
    std::vector<std::string> tags;
    const std::string asked = tag_of(locale_asked());
    if (asked.empty())
        return tags;
    if (const char* language = std::getenv("LANGUAGE")) {
        std::string list = language;
        for (std::size_t start = 0; start <= list.size();) {
            const std::size_t end = std::min(list.find(':', start), list.size());
            if (std::string tag = tag_of(list.substr(start, end - start)); !tag.empty())
                tags.push_back(tag);
            start = end + 1;
        }
    }
    tags.push_back(asked);
    return tags;
}

const char* translate(const char* text) {
    return dgettext(kTextDomain, text);
}

}  // namespace korvan::host
