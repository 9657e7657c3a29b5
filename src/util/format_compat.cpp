/*
 * Cuts a format text into tokens that format_impl walks in step with the arguments, and reads the
 * width out of hexadecimal formats. Each placeholder travels with the literal before it.
 */
#include "util/format_compat.h"

namespace format_compat::detail {

// For example, "a{:04X}b" gives the literal "a" with format "04X", then the tail "b" without a
// placeholder.
std::vector<Token> tokenize(std::string_view format_text) {
    std::vector<Token> tokens;
    std::string pending;
    std::size_t pos = 0;
    while (pos < format_text.size()) {
        const char c = format_text[pos];
        if (c != '{') {
            pending += c;
            ++pos;
            continue;
        }
        const std::size_t close = format_text.find('}', pos + 1);
        if (close == std::string_view::npos) {
            // No closing brace: keep the rest as it is so the scan ends.
            pending.append(format_text.substr(pos));
            break;
        }
        const std::string_view content = format_text.substr(pos + 1, close - pos - 1);
        const std::size_t colon = content.find(':');
        Token token;
        token.literal = std::move(pending);
        if (colon != std::string_view::npos)
            token.format = std::string(content.substr(colon + 1));
        token.has_placeholder = true;
        tokens.push_back(std::move(token));
        // A moved-from string has unspecified content, so it is emptied before reuse.
        pending.clear();
        pos = close + 1;
    }
    tokens.push_back(Token{std::move(pending), {}, false});
    return tokens;
}

// Skips everything but digits: "#06x" gives 6, and no digits give 0, which sets no width.
std::size_t hex_width(const std::string& format) {
    // Saturates so that a format with many digits cannot overflow.
    constexpr std::size_t limit = 4096;
    std::size_t width = 0;
    for (char c : format) {
        if (c < '0' || c > '9')
            continue;
        width = width * 10 + static_cast<std::size_t>(c - '0');
        // Capping at each digit also keeps the caller's cast to int in range.
        if (width > limit)
            width = limit;
    }
    return width;
}

}  // namespace format_compat::detail
