/*
 * Pins down the text produced by a small formatter that fills brace placeholders using a locale
 * passed by the caller, and the tokenizer that splits its patterns. Each table pairs a finished
 * result with the expected text, and check() compares them row by row. The rows cover the
 * program's own messages, digit grouping and odd patterns, including places where the result
 * differs from std::format.
 */
#include "util/format_compat.h"

#include <gtest/gtest.h>

#include <locale>
#include <string>
#include <vector>

namespace {

using format_compat::format;

// A locale that groups thousands with a comma, whatever is installed.
struct CommaGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // The character with value 3 asks for groups of three digits, repeated to the left: 1234567
    // becomes 1,234,567.
    std::string do_grouping() const override { return "\3"; }
};

std::locale grouping_locale() {
    // The locale takes ownership of the facet and deletes it with its last copy, so the bare new
    // needs no delete.
    return std::locale(std::locale::classic(), new CommaGrouping);
}

struct Case {
    std::string got;
    std::string expected;
};

void check(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].got, cases[i].expected) << "row " << i;
}

TEST(FormatCompat, MessagesOfTheProgram) {
    const std::locale classic = std::locale::classic();
    // A writable array, so that the argument is a char* as strerror() returns it, not a const
    // char*.
    char reason[] = "No such file or directory";
    // The classic locale has no grouping, so {:L} leaves 1234567 as it is.
    check({
        {format(classic, "Can't find FTDI USB device for VID 0x{:04X}, PID 0x{:04X}", 0x0403,
                0x6010),
         "Can't find FTDI USB device for VID 0x0403, PID 0x6010"},
        {format(classic, "Can't open {} for reading: {}", std::string("fw.bin"),
                static_cast<char*>(reason)),
         "Can't open fw.bin for reading: No such file or directory"},
        {format(classic, "Write error (chunk, rc={}, expected {})", -4, 4096ul),
         "Write error (chunk, rc=-4, expected 4096)"},
        {format(classic, "Read error (chunk, rc={}, expected {})", 12, 4096ul),
         "Read error (chunk, rc=12, expected 4096)"},
        {format(classic, "Write error (chunk, rc={}, expected {}).\n", -1, 65536ul),
         "Write error (chunk, rc=-1, expected 65536).\n"},
        {format(classic, "set_gpio() error{}).\n", -3), "set_gpio() error-3).\n"},
        {format(classic, "0x{:04x}:0x{:04x}:{}/{}", 0x0403u, 0x6010u, 1u, std::string("B")),
         "0x0403:0x6010:1/B"},
        {format(classic, "{} {}s", std::string("Waiting"), 5ul), "Waiting 5s"},
        {format(classic, "{} {:>3}% ({:L} of {:L} bytes)", std::string("Programming..."), 7ul,
                1234567ul, 2000000ul),
         "Programming...   7% (1234567 of 2000000 bytes)"},
    });
}

TEST(FormatCompat, ProgressLineGroupsDigitsOfTheGivenLocale) {
    const std::locale user = grouping_locale();
    // Grouping comes before padding: 1,234,567 has nine characters, so a width of 10 adds one
    // space.
    check({
        {format(user, "{} {:>3}% ({:L} of {:L} bytes)", std::string("Programming..."), 42ul,
                1234567ul, 2000000ul),
         "Programming...  42% (1,234,567 of 2,000,000 bytes)"},
        // A plain placeholder is written with the stream's locale too.
        {format(user, "{}", 1234567), "1,234,567"},
        {format(user, "{:>10}", 1234567), " 1,234,567"},
        // Hexadecimal is never grouped.
        {format(user, "{:X}", 1234567), "12D687"},
        {format(user, "{:L}", 999u), "999"},
    });
}

TEST(FormatCompat, SpecsAndPlaceholders) {
    const std::locale classic = std::locale::classic();
    // Missing arguments print nothing and extra ones are dropped. Positions are ignored: {1:04X}
    // takes the first argument. With # the width counts the digits alone, so {:#06x} of 255 is
    // 0x0000ff. A negative number in hexadecimal is widened to 64 bits, and an unknown type such
    // as q prints the plain value. Doubled braces are no escape.
    check({
        {format(classic, "no placeholders", 1, 2), "no placeholders"},
        {format(classic, "{}", std::string()), ""},
        {format(classic, ""), ""},
        {format(classic, "a{}b{}c", 1), "a1bc"},
        {format(classic, "{}-{}", 1, 2, 3), "1-2"},
        {format(classic, "{:010x}", 255), "00000000ff"},
        {format(classic, "{:8x}", 255), "      ff"},
        {format(classic, "{:#06x}", 255u), "0x0000ff"},
        {format(classic, "{:#X}", 255), "0xFF"},
        {format(classic, "{:x}", -1), "ffffffffffffffff"},
        {format(classic, "{:04X}", 1027), "0403"},
        {format(classic, "{:04x}", 1027u), "0403"},
        {format(classic, "{:x}", 4294967295ul), "ffffffff"},
        {format(classic, "{:5x}", std::string("ab")), "   ab"},
        {format(classic, "{:>3}", 7), "  7"},
        {format(classic, "{:>3}", std::string("abcd")), "abcd"},
        {format(classic, "{1:04X} {0:}", 1027, 5), "0403 5"},
        {format(classic, "{:q}", 12), "12"},
        {format(classic, "a } b {}", 1), "a } b 1"},
        {format(classic, "{{}}", 1), "1}"},
        {format(classic, "open { brace", 1), "open { brace"},
        {format(classic, "{} then {", 1, 2), "1 then {"},
        {format(classic, "{}", "literal"), "literal"},
    });
}

// A token is a stretch of text plus the placeholder that ends it, if there is one. Text after the
// last placeholder forms a token without one, and an empty pattern still gives one empty token.
TEST(FormatCompat, Tokenize) {
    using format_compat::detail::tokenize;
    auto empty = tokenize("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].literal, "");
    EXPECT_FALSE(empty[0].has_placeholder);

    // The position 2 does not survive: only what follows the colon is kept as the format.
    auto tokens = tokenize("VID {2:04X}, {} end");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].literal, "VID ");
    EXPECT_EQ(tokens[0].format, "04X");
    EXPECT_TRUE(tokens[0].has_placeholder);
    EXPECT_EQ(tokens[1].literal, ", ");
    EXPECT_EQ(tokens[1].format, "");
    EXPECT_TRUE(tokens[1].has_placeholder);
    EXPECT_EQ(tokens[2].literal, " end");
    EXPECT_FALSE(tokens[2].has_placeholder);
}

}  // namespace
