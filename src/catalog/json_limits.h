#pragma once
// Limits that every JSON document the program reads is held to, so that a
// hostile or broken document ends in a clear error instead of a crash or an
// exhausted memory: the depth of nesting (arrays and objects inside each
// other) and the size of a catalog document.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_utils {

// Far deeper than any catalog, identification record or journal value
// needs, far shallower than what the walks over a value can descend.
inline constexpr std::size_t kMaxJsonDepth = 100;

// The most one catalog document (or its signature) may bring. A catalog is
// a few dozen kilobytes; this leaves room for growth and none for abuse.
inline constexpr std::uint64_t kMaxCatalogDocumentBytes = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxSignatureFileBytes = 4096;

// A document nested deeper than kMaxJsonDepth. `byte` is the offset (from 0)
// of the bracket that went too deep.
class TooDeep : public std::runtime_error {
public:
    explicit TooDeep(std::size_t byte);
    std::size_t byte() const { return m_byte; }

private:
    std::size_t m_byte;
};

// Throws TooDeep when `text` nests arrays and objects deeper than
// kMaxJsonDepth. Brackets inside strings do not count, nor, with
// `comments`, inside C and C++ comments.
void check_depth(std::string_view text, bool comments);

// check_depth, then nlohmann::json::parse(text, nullptr, true, comments).
nlohmann::json parse_limited(std::string_view text, bool comments);

}  // namespace json_utils
