#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>

#include "catalog/document_trust.h"
#include "catalog/include_failure.h"
#include "catalog/json_limits.h"
#include "catalog/json_utils.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace json_utils {
namespace {

constexpr auto kRetryWait = std::chrono::seconds(1);

// A fetch that failed on the way (no connection, a broken transfer): the
// next attempt may get through.
class TransferFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A document that is left out at once: another attempt would get the same.
class DocumentLeftOut : public std::runtime_error {
public:
    explicit DocumentLeftOut(IncludeFailure failure)
        : std::runtime_error(describe(failure)), m_failure(std::move(failure)) {}
    const IncludeFailure& failure() const { return m_failure; }

private:
    IncludeFailure m_failure;
};

IncludeFailure failure_of(const std::string& url, IncludeFailure::Kind kind, std::string detail) {
    IncludeFailure failure;
    failure.url = url;
    failure.kind = kind;
    failure.detail = std::move(detail);
    return failure;
}

// Runs one transfer of `client`; a failed transfer becomes TransferFailed,
// a stopped one stays TransferCancelled.
template <typename Transfer>
auto transfer(Transfer&& work) {
    try {
        return work();
    } catch (const TransferCancelled&) {
        throw;
    } catch (const TransferRefused&) {
        throw;  // the same the next time: left out at once
    } catch (const std::exception& e) {
        throw TransferFailed(e.what());
    }
}

// The parser's complaint without its own prefix and position, which count
// from where parsing started rather than from the start of the document.
std::string parser_words(const json::parse_error& e) {
    const std::string what = e.what();
    const auto column = what.find("column ");
    const auto colon = what.find(": ", column == std::string::npos ? 0 : column);
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Line and column (from 1) of the byte at `offset` of `text`.
void locate(const std::string& text, std::size_t offset, IncludeFailure& failure) {
    offset = std::min(offset, text.size());
    failure.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++failure.line;
            line_start = i + 1;
        }
    failure.column = offset - line_start + 1;
}

// Fetches one include and returns the document resolved below it. A transfer
// that fails throws TransferFailed; a document answered with an error
// status, refused by `trust` or not valid JSON throws DocumentLeftOut.
json fetch_document(CurlClient& client, const std::string& url, int depth, bool local_only,
                    DocumentOrigins* origins, catalog_trust::DocumentTrust* trust,
                    IncludeFailures* failures) {
    std::ostringstream buffer;
    // Held to its limit while it arrives: a document without end is cut
    // off, not gathered in memory.
    if (transfer([&] { return client.get_contents(url, buffer, kMaxCatalogDocumentBytes); }) != 0) {
        IncludeFailure failure = failure_of(url, IncludeFailure::Kind::Status, {});
        failure.http_status = client.last_http_status();
        throw DocumentLeftOut(std::move(failure));
    }
    const std::string text = buffer.str();
    // The signature covers the bytes as fetched, before anything is cut off.
    if (trust && !transfer([&] { return trust->admit(client, url, text); }))
        throw DocumentLeftOut(failure_of(
            url, IncludeFailure::Kind::Refused,
            trust->refusals().empty() ? std::string("refused") : trust->refusals().back().reason));
    // The catalog may follow an HTML page in the same file.
    const std::string html_end = "</html>";
    const auto html = text.find(html_end);
    const auto start = html == std::string::npos ? 0 : html + html_end.size();
    json document;
    try {
        document = parse_limited(std::string_view(text).substr(start), true);
    } catch (const TooDeep& e) {
        IncludeFailure failure = failure_of(url, IncludeFailure::Kind::Parse, e.what());
        locate(text, start + e.byte(), failure);
        throw DocumentLeftOut(std::move(failure));
    } catch (const json::parse_error& e) {
        IncludeFailure failure = failure_of(url, IncludeFailure::Kind::Parse, parser_words(e));
        // The parser counts the bytes it read, the one it stopped at included.
        locate(text, start + (e.byte > 0 ? e.byte - 1 : 0), failure);
        throw DocumentLeftOut(std::move(failure));
    }
    const std::string directory = dirname_from_url(url);
    populate(document, "\\$BASEURL", directory);
    return resolve_includes(client, document, directory, depth - 1, local_only, trust, failures,
                            origins);
}

void merge_includes(CurlClient& client, json& result, const json& entries, const std::string& base,
                    int depth, bool local_only, catalog_trust::DocumentTrust* trust,
                    IncludeFailures* failures, DocumentOrigins* origins) {
    auto record = [&](IncludeFailure failure) {
        // The check of signatures logs its own refusals.
        if (failure.kind != IncludeFailure::Kind::Refused)
            SPDLOG_WARN("catalog document left out: {}", describe(failure));
        if (failures)
            failures->push_back(std::move(failure));
    };
    for (const auto& entry : entries) {
        // A non-text entry throws the library's type error to the caller.
        std::string url = entry.get<std::string>();
        if (!is_absolute_url(url))
            url = base + url;
        if (local_only && !is_local_url(url))
            break;
        // Only a failed transfer is tried again: a document that came whole
        // but cannot be used would come the same way the next time.
        for (int attempt = 1; attempt <= kIncludeAttempts; ++attempt) {
            try {
                const json document =
                    fetch_document(client, url, depth, local_only, origins, trust, failures);
                if (document.is_object()) {
                    // The document that brings a model (the first one to).
                    const auto devices = document.find("devices");
                    if (origins && devices != document.end() && devices->is_object())
                        for (const auto& [model, entry] : devices->items())
                            origins->emplace(model, url);
                    for (const auto& [key, value] : document.items())
                        result[key] = value;
                }
                break;
            } catch (const TransferFailed& e) {
                SPDLOG_WARN("catalog document {}: attempt {} of {} failed: {}", url, attempt,
                            kIncludeAttempts, e.what());
                std::this_thread::sleep_for(kRetryWait);
                if (attempt == kIncludeAttempts) {
                    IncludeFailure failure =
                        failure_of(url, IncludeFailure::Kind::Transfer, e.what());
                    failure.attempts = attempt;
                    record(std::move(failure));
                }
            } catch (const DocumentLeftOut& e) {
                IncludeFailure failure = e.failure();
                failure.attempts = attempt;
                record(std::move(failure));
                break;
            } catch (const TransferCancelled&) {
                throw;  // the user's own choice, not a failure to retry
            } catch (const std::exception& e) {
                // Something inside the document that cannot be used, such
                // as an include entry that is no text.
                IncludeFailure failure = failure_of(url, IncludeFailure::Kind::Invalid, e.what());
                failure.attempts = attempt;
                record(std::move(failure));
                break;
            }
        }
    }
}

}  // namespace

json resolve_includes(CurlClient& client, const json& value, std::string base, int depth,
                      bool local_only, catalog_trust::DocumentTrust* trust,
                      IncludeFailures* failures, DocumentOrigins* origins) {
    // A negative depth is treated as 0 so that a self-including document
    // cannot recurse without end.
    if (depth <= 0)
        return value;
    if (value.is_array()) {
        json result = json::array();
        for (const auto& element : value)
            result.push_back(resolve_includes(client, element, base, depth - 1, local_only, trust,
                                              failures, origins));
        return result;
    }
    if (!value.is_object())
        return value;

    json result = value;
    const auto includes = value.find("#include");
    if (includes != value.end() && includes->is_array()) {
        merge_includes(client, result, *includes, base, depth, local_only, trust, failures,
                       origins);
        result.erase("#include");
    }
    for (auto& [key, member] : result.items())
        member =
            resolve_includes(client, member, base, depth - 1, local_only, trust, failures, origins);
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
