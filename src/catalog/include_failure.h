#pragma once
// Why a catalog document named in an "#include" list was left out: the
// loader records one entry per document, so that a face can name the
// document and the reason instead of blaming the device.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace json_utils {

struct IncludeFailure {
    enum class Kind {
        Transfer,  // every attempt to fetch it failed (no connection, a broken transfer)
        Status,    // the server answered with an HTTP error status
        Parse,     // its text is not valid JSON
        Refused,   // the signature check refused it
        Invalid,   // it parsed, but something in it cannot be used
    };
    std::string url;
    Kind kind = Kind::Transfer;
    // In the words of the library that decided: the transfer error, the
    // parser's message, the signature verdict.
    std::string detail;
    long http_status = 0;  // Status
    // Parse: where the parser stopped, counted from 1 in the fetched text.
    std::size_t line = 0;
    std::size_t column = 0;
    int attempts = 1;  // how often it was fetched
};

using IncludeFailures = std::vector<IncludeFailure>;

// The machine name of a kind ("transfer", "status", "parse", "refused", "invalid").
const char* kind_name(IncludeFailure::Kind kind);

// Turns a text marked with N_() into the user's language; the identity keeps English.
using Translate = std::function<std::string(const char* text)>;

// One sentence naming the document and the reason, for example
// "file:///c/catalog.json: not valid JSON at line 3, column 1: <parser's words>".
std::string describe(const IncludeFailure& failure, const Translate& translate = {});

}  // namespace json_utils
