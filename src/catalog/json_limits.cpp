/*
 * Measures bracket depth in the raw text before nlohmann's parser runs, so a document nested too
 * deep throws TooDeep before any value is built.
 */
#include "catalog/json_limits.h"

#include <string>

namespace json_utils {

TooDeep::TooDeep(std::size_t byte)
    : std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"),
      m_byte(byte) {}

void check_depth(std::string_view text, bool comments) {
    std::size_t depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            // A string ends at the next quote that no backslash escapes.
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (comments && c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n')
                ++i;
        } else if (comments && c == '/' && i + 1 < n && text[i + 1] == '*') {
            const auto end = text.find("*/", i + 2);
            // Stops on the closing slash, which the loop's ++i then passes; an unclosed comment
            // ends the scan.
            i = end == std::string_view::npos ? n : end + 1;
        } else if (c == '[' || c == '{') {
            // The 100th open bracket is accepted and the 101st throws.
            if (++depth > kMaxJsonDepth)
                throw TooDeep(i);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth test above keeps a stray closing bracket from wrapping the unsigned
            // counter; the parser reports such text.
            --depth;
        }
    }
}

nlohmann::json parse_limited(std::string_view text, bool comments) {
    check_depth(text, comments);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, true, comments);
}

}  // namespace json_utils
