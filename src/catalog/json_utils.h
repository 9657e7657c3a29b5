#pragma once
// Helpers over the catalog's JSON values: include resolution, text
// substitution, deep merge, reading values as numbers and texts, template
// variables and the newest-first list of versions.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/include_failure.h"

class CurlClient;
namespace catalog_trust {
class DocumentTrust;
}

namespace json_utils {

using json = nlohmann::json;

// How many times one include whose transfer fails is tried before it is left
// out. A document that arrives but cannot be used is left out at once.
constexpr int kIncludeAttempts = 5;

// Returns `value` with its "#include" lists fetched and merged, to `depth`
// levels. Relative entries are appended to `base`; with `local_only` only
// "file://" entries are followed. The input is not changed. With `trust`,
// every fetched document must pass it (signature and transport) or is left
// out at once, like one answered with an error status or one that is not
// valid JSON. A transfer stopped by the client's progress handler
// (TransferCancelled) is not retried: it ends the whole resolution. Each
// document left out is added to `failures`, with why; each device model a
// fetched document brings, to `origins` with the document's URL.
using DocumentOrigins = std::map<std::string, std::string>;
json resolve_includes(CurlClient& client, const json& value, std::string base, int depth,
                      bool local_only, catalog_trust::DocumentTrust* trust = nullptr,
                      IncludeFailures* failures = nullptr, DocumentOrigins* origins = nullptr);

// Calls `callback` with an iterator to every element that is neither an object
// nor an array, descending into those that are. A scalar value is one element
// (the callback sees the value itself); null has none. The callback may
// replace the element it is given.
template <typename Callback>
void recursive_iterate(json& value, Callback&& callback) {
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_structured())
            recursive_iterate(*it, callback);
        else
            callback(it);
    }
}

// Replaces every match of the ECMAScript `pattern` in every text inside
// `value` (keys untouched) by `replacement`, with regex format rules.
void populate(json& value, const std::string& pattern, const std::string& replacement);

// Deep merge: objects merge member by member, arrays are appended, anything
// else is replaced by a copy of the source member.
void merge_extend(json& target, const json& source);

// Reading catalog values: numbers may be written as texts ("0x0403", "1000").
template <typename T>
T to(const json& value);
template <>
int to<int>(const json& value);
template <>
std::string to<std::string>(const json& value);

// Template variables, names with their leading "$" ("$HOSTNAME", "$IP").
using Variables = std::map<std::string, std::string>;

// A copy of `value` with every variable name in its texts replaced by the
// variable's value, the variables taken in name order.
json fill_variables(const json& value, const Variables& variables);

// The member names of an object, greatest version first; empty for null.
std::vector<std::string> sorted_keys(const json& value);

}  // namespace json_utils
