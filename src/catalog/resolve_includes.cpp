#include <chrono>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "catalog/document_trust.h"
#include "catalog/json_utils.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace json_utils {
namespace {

constexpr auto kRetryWait = std::chrono::seconds(1);

// Fetches one include and returns the document resolved below it; throws on
// a failed fetch or parse. Discarded when the server answered with an error
// status or `trust` refused the document: either way it is left out at once.
json fetch_document(CurlClient& client, const std::string& url, int depth, bool local_only,
                    catalog_trust::DocumentTrust* trust) {
    std::ostringstream buffer;
    if (client.get_contents(url, buffer) != 0)
        return json::value_t::discarded;
    const std::string text = buffer.str();
    // The signature covers the bytes as fetched, before anything is cut off.
    if (trust && !trust->admit(client, url, text))
        return json::value_t::discarded;
    // The catalog may follow an HTML page in the same file.
    const std::string html_end = "</html>";
    const auto html = text.find(html_end);
    const auto start = html == std::string::npos ? 0 : html + html_end.size();
    json document = json::parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                nullptr, true, true);
    const std::string directory = dirname_from_url(url);
    populate(document, "\\$BASEURL", directory);
    return resolve_includes(client, document, directory, depth - 1, local_only, trust);
}

void merge_includes(CurlClient& client, json& result, const json& entries, const std::string& base,
                    int depth, bool local_only, catalog_trust::DocumentTrust* trust) {
    for (const auto& entry : entries) {
        // A non-text entry throws the library's type error to the caller.
        std::string url = entry.get<std::string>();
        if (!is_absolute_url(url))
            url = base + url;
        if (local_only && !is_local_url(url))
            break;
        for (int attempt = 0; attempt < kIncludeAttempts; ++attempt) {
            try {
                const json document = fetch_document(client, url, depth, local_only, trust);
                if (document.is_discarded())
                    break;  // HTTP error status or refused: skipped at once
                if (document.is_object()) {
                    for (const auto& [key, value] : document.items())
                        result[key] = value;
                }
                break;
            } catch (const TransferCancelled&) {
                throw;  // the user's own choice, not a failure to retry
            } catch (const std::exception& e) {
                SPDLOG_WARN("catalog document {}: attempt {} of {} failed: {}", url, attempt + 1,
                            kIncludeAttempts, e.what());
                std::this_thread::sleep_for(kRetryWait);
            }
        }
    }
}

}  // namespace

json resolve_includes(CurlClient& client, const json& value, std::string base, int depth,
                      bool local_only, catalog_trust::DocumentTrust* trust) {
    // A negative depth is treated as 0 so that a self-including document
    // cannot recurse without end.
    if (depth <= 0)
        return value;
    if (value.is_array()) {
        json result = json::array();
        for (const auto& element : value)
            result.push_back(resolve_includes(client, element, base, depth - 1, local_only, trust));
        return result;
    }
    if (!value.is_object())
        return value;

    json result = value;
    const auto includes = value.find("#include");
    if (includes != value.end() && includes->is_array()) {
        merge_includes(client, result, *includes, base, depth, local_only, trust);
        result.erase("#include");
    }
    for (auto& [key, member] : result.items())
        member = resolve_includes(client, member, base, depth - 1, local_only, trust);
    return result;
}

void populate(json& value, const std::string& pattern, const std::string& replacement) {
    const std::regex expression(pattern, std::regex::ECMAScript);
    recursive_iterate(value, [&](json::iterator it) {
        if (it->is_string())
            *it = std::regex_replace(it->get_ref<const std::string&>(), expression, replacement);
    });
}

}  // namespace json_utils
