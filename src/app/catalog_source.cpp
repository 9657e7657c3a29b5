/*
 * Turns what a user typed into a catalog URL, and writes such a URL into a catalog's text as its
 * include. Web addresses are taken without a check, whereas local paths and file URLs must lead to
 * an existing file. Bad input throws std::invalid_argument.
 */
#include "app/catalog_source.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "transfer/url.h"

namespace korvan::app {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    // Searching backwards from position 0 can match only at the start.
    return text.rfind(prefix, 0) == 0;
}

std::string local_catalog_url(std::filesystem::path path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        path /= CATALOG_FILE_NAME;
    if (!std::filesystem::is_regular_file(path, error))
        throw std::invalid_argument("no catalog file at " + path.string());
    return path_to_file_url(path);
}

}  // namespace

std::string catalog_url_from_argument(const std::string& argument) {
    if (argument.empty())
        throw std::invalid_argument("the catalog URL is empty");
    if (starts_with(argument, "https://") || starts_with(argument, "http://")) {
        if (argument.back() == '/')
            return argument + CATALOG_FILE_NAME;
        return argument;
    }
    if (is_local_url(argument)) {
        std::string path = argument.substr(7);
        if (starts_with(path, "localhost/"))
            path.erase(0, 9);
        if (!starts_with(path, "/"))
            throw std::invalid_argument("a file URL needs an absolute path: " + argument);
        return local_catalog_url(path);
    }
    // The supported schemes have returned by now, so another absolute URL is refused rather than
    // taken for a path.
    if (is_absolute_url(argument))
        throw std::invalid_argument("unsupported URL (use https://, http:// or file://): " +
                                    argument);
    return local_catalog_url(argument);
}

std::string with_catalog_include(const std::string& catalog_text, const std::string& url) {
    // The last two arguments make bad JSON throw and let comments pass; comments are not in the
    // output.
    nlohmann::json catalog = nlohmann::json::parse(catalog_text, nullptr, true, true);
    // Replaces an existing "#include" instead of adding to it.
    catalog["#include"] = nlohmann::json::array({url});
    return catalog.dump(4);
}

}  // namespace korvan::app
