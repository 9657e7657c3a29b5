/*
 * Turns a recorded failure into a fixed machine name or a sentence for people. The kind selects
 * both the wording and the fields that fill it. Translation happens before the values go in, so a
 * translated text may reorder the numbered placeholders.
 */
#include "catalog/include_failure.h"

#include <fmt/format.h>

#include "util/translatable.h"

namespace json_utils {

const char* kind_name(IncludeFailure::Kind kind) {
    switch (kind) {
        case IncludeFailure::Kind::Transfer:
            return "transfer";
        case IncludeFailure::Kind::Status:
            return "status";
        case IncludeFailure::Kind::Parse:
            return "parse";
        case IncludeFailure::Kind::Refused:
            return "refused";
        // Leaving the switch here gives Invalid and a value outside the enumeration the same name.
        case IncludeFailure::Kind::Invalid:
            break;
    }
    return "invalid";
}

std::string describe(const IncludeFailure& failure, const Translate& translate) {
    // The format text is kept alive here: fmt::runtime only refers to it.
    std::string format;
    auto text = [&](const char* english) {
        // An empty Translate would throw when called, so it is tested first and the English text
        // is used.
        format = translate ? translate(english) : std::string(english);
        return fmt::runtime(format);
    };
    switch (failure.kind) {
        case IncludeFailure::Kind::Transfer:
            return fmt::format(text(N_("{0}: could not be fetched ({1} attempts): {2}")),
                               failure.url, failure.attempts, failure.detail);
        // The status code stands in for the detail text, which this sentence leaves out.
        case IncludeFailure::Kind::Status:
            return fmt::format(text(N_("{0}: the server answered with HTTP status {1}")),
                               failure.url, failure.http_status);
        case IncludeFailure::Kind::Parse:
            return fmt::format(text(N_("{0}: not valid JSON at line {1}, column {2}: {3}")),
                               failure.url, failure.line, failure.column, failure.detail);
        case IncludeFailure::Kind::Refused:
            return fmt::format(text(N_("{0}: refused: {1}")), failure.url, failure.detail);
        case IncludeFailure::Kind::Invalid:
            break;
    }
    return fmt::format(text(N_("{0}: cannot be used: {1}")), failure.url, failure.detail);
}

}  // namespace json_utils
