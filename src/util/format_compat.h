#pragma once
// A small brace-placeholder formatter ("{}", "{:04X}", "{:>3}", "{:L}") over
// the standard string streams. Arguments are always taken in order; only the
// formats handled by append_value mean anything, every other format is ignored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace format_compat {
namespace detail {

struct Token {
    std::string literal;  // text before the placeholder (or the tail of the format text)
    std::string format;   // what follows the first ':' inside the braces
    bool has_placeholder = false;
};

// Splits a format text into literals and placeholders; the last token never
// has a placeholder. An unclosed '{' is kept as literal text.
std::vector<Token> tokenize(std::string_view format_text);

// Width of a hexadecimal format: all decimal digits of the format read as one number.
std::size_t hex_width(const std::string& format);

template <typename T>
void append_value(std::ostringstream& out, const std::string& format, const std::locale& locale,
                  const T& value) {
    if (format.empty()) {
        out << value;
        return;
    }
    if (format == "L") {
        std::ostringstream localised;
        localised.imbue(locale);
        localised << value;
        out << localised.str();
        return;
    }
    const char last = format.back();
    if (last == 'x' || last == 'X') {
        std::ostringstream hex;
        hex.imbue(std::locale::classic());  // never grouped, whatever the global locale
        if (format.find('#') != std::string::npos)
            out << "0x";
        if (last == 'X')
            hex << std::uppercase;
        hex << std::hex << std::setfill(format.find('0') != std::string::npos ? '0' : ' ')
            << std::right;
        if (std::size_t width = hex_width(format))
            hex << std::setw(static_cast<int>(width));
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            hex << static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        else if constexpr (std::is_integral_v<T>)
            hex << static_cast<std::uint64_t>(value);
        else
            hex << value;
        out << hex.str();
        return;
    }
    if (format.front() == '>') {
        out << std::setw(std::atoi(format.c_str() + 1)) << std::right << value;
        return;
    }
    out << value;
}

inline void format_impl(std::ostringstream& out, const std::vector<Token>& tokens,
                        std::size_t index, const std::locale&) {
    // Arguments used up: the remaining placeholders write nothing.
    for (; index < tokens.size(); ++index)
        out << tokens[index].literal;
}

template <typename First, typename... Rest>
void format_impl(std::ostringstream& out, const std::vector<Token>& tokens, std::size_t index,
                 const std::locale& locale, First&& first, Rest&&... rest) {
    for (; index < tokens.size(); ++index) {
        out << tokens[index].literal;
        if (tokens[index].has_placeholder) {
            append_value(out, tokens[index].format, locale, first);
            format_impl(out, tokens, index + 1, locale, std::forward<Rest>(rest)...);
            return;
        }
    }
    // Placeholders used up: the remaining arguments are ignored.
}

}  // namespace detail

template <typename... Args>
std::string format(const std::locale& locale, std::string_view format_text, Args&&... args) {
    const auto tokens = detail::tokenize(format_text);
    std::ostringstream out;
    out.imbue(locale);
    detail::format_impl(out, tokens, 0, locale, std::forward<Args>(args)...);
    return out.str();
}

}  // namespace format_compat
