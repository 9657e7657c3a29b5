// GCC 12 reports a false "may be used uninitialized" inside std::regex's
// std::function members when building with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "transfer/url.h"

#include <regex>

namespace {

// Cuts the text at the first "#" or "?".
std::string without_query(const std::string& url) {
    // Without either character the search gives npos, and substr then returns the whole text.
    return url.substr(0, url.find_first_of("#?"));
}

}  // namespace

std::string strip_domain(const std::string& url) {
    // Built once; static initialisation is thread-safe.
    static const std::regex pattern("^(?:https?://)?[^/]+(/.*)?$",
                                    std::regex::ECMAScript | std::regex::icase);
    std::smatch match;
    if (!std::regex_match(url, match, pattern))
        return url;
    if (match[1].matched)
        return match[1].str();
    return "/";
}

std::string filename_from_url(const std::string& url) {
    const std::string path = without_query(url);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    return path.substr(slash + 1);
}

std::string dirname_from_url(const std::string& url) {
    std::string path = without_query(url);
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash);
}

bool is_absolute_url(const std::string& url) {
    if (url.rfind("//", 0) == 0)
        return true;
    static const std::regex scheme("^[A-Za-z][A-Za-z0-9+\\-.]*:", std::regex::ECMAScript);
    // match_continuous ties the match to the start of the text. In "a/b:c" the slash comes before
    // the colon and cannot be part of a scheme, so that text is relative.
    return std::regex_search(url, scheme, std::regex_constants::match_continuous);
}

bool is_local_url(const std::string& url) {
    return url.size() >= 7 && url.compare(0, 7, "file://") == 0;
}

std::string path_to_file_url(const std::filesystem::path& path) {
    // A relative path is resolved against the current directory. Normalising works on the text
    // alone: "/a/../b" becomes "/b" without following symbolic links.
    const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
    return "file://" + absolute.string();
}
