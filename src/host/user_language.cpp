#include "host/user_language.h"

#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/user_locale.h"

namespace korvan::host {

namespace {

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
        const std::string asked = util::locale_asked();
        if (!std::setlocale(LC_ALL, "C.UTF-8"))
            std::setlocale(LC_ALL, "C");
        const char* language = std::getenv("LANGUAGE");
        if (!util::language_tag(asked).empty() && (!language || !*language))
            setenv("LANGUAGE", asked.c_str(), 1);
    }
    bindtextdomain(kTextDomain, catalog_folder().c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}

const char* translate(const char* text) {
    return dgettext(kTextDomain, text);
}

}  // namespace korvan::host
