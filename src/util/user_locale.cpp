/*
 * Builds the locale the environment names and turns the constructor's exception into a warning and
 * the classic locale.
 */
#include "util/user_locale.h"

#include <exception>

namespace korvan::util {

std::locale user_locale_or_classic(const std::function<void(const std::string&)>& warn) {
    try {
        return std::locale("");
    } catch (const std::exception& e) {
        if (warn)
            warn(e.what());
        return std::locale::classic();
    }
}

}  // namespace korvan::util
