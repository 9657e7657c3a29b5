/*
 * Turns the catalog argument into one URL and writes it into a catalog text as its only include.
 * catalog_url_from_argument tests web URLs first, then file URLs, then refuses other schemes; what
 * remains is taken as a local path. Both local forms end in local_catalog_url, which insists that
 * the file exists, whereas a web URL is not contacted here.
 */
#include "catalog/catalog_source.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "transfer/url.h"
#include "util/translatable.h"

namespace korvan::catalog {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string local_catalog_url(std::filesystem::path path) {
    std::error_code error;
    // With the error_code overloads a path that cannot be examined counts as neither folder nor
    // file, so it ends in the CatalogArgumentError below and not in a filesystem_error.
    if (std::filesystem::is_directory(path, error))
        path /= CATALOG_FILE_NAME;
    if (!std::filesystem::is_regular_file(path, error))
        throw CatalogArgumentError(N_("no catalog file at %s"), path.string());
    return path_to_file_url(path);
}

}  // namespace

CatalogArgumentError::CatalogArgumentError(const char* reason, const std::string& subject)
    : std::invalid_argument([&] {
          std::string text = reason;
          // Each reason must contain "%s": without it find returns npos and replace throws
          // std::out_of_range.
          text.replace(text.find("%s"), 2, subject);
          return text;
      }()),
      m_reason(reason),
      m_subject(subject) {}

std::string catalog_url_from_argument(const std::string& argument) {
    if (argument.empty())
        throw CatalogArgumentError(N_("the catalog URL '%s' is empty"), "");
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
            throw CatalogArgumentError(N_("a file URL needs an absolute path: %s"), argument);
        return local_catalog_url(path);
    }
    if (is_absolute_url(argument))
        throw CatalogArgumentError(N_("unsupported URL (use https://, http:// or file://): %s"),
                                   argument);
    return local_catalog_url(argument);
}

std::string with_catalog_include(const std::string& catalog_text, const std::string& url) {
    // The last two arguments make bad JSON throw and comments be ignored. The comments are
    // therefore gone from the returned text.
    nlohmann::json catalog = nlohmann::json::parse(catalog_text, nullptr, true, true);
    catalog["#include"] = nlohmann::json::array({url});
    return catalog.dump(4);
}

}  // namespace korvan::catalog
