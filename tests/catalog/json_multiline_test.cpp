// Joining the text of a catalog's HTML page entry.
#include <gtest/gtest.h>

#include <string>

#include "catalog/json_multiline.h"

namespace {

using json = nlohmann::json;

// Array elements get a line break between them, even before an empty one, so {"a", ""} gives
// "a\n". Object members are joined by value in key order, since json keeps its keys sorted: "a"
// comes before "b" and the result is "first\nsecond".
TEST(MultilineString, JoinsTextsWithLineBreaks) {
    const struct {
        json value;
        std::string expected;
    } cases[] = {
        {json::array({"a", "b"}), "a\nb"},
        {"single\ntext", "single\ntext"},
        {json::array(), ""},
        {json(), ""},
        {json::array({"a", ""}), "a\n"},
        {json{{"b", "second"}, {"a", "first"}}, "first\nsecond"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_utils::multiline_string(c.value), c.expected) << c.value.dump();

    try {
        json_utils::multiline_string(json::array({"a", 1}));
        ADD_FAILURE() << "no type error";
    } catch (const json::type_error& e) {
        EXPECT_STREQ(e.what(),
                     "[json.exception.type_error.302] type must be string, but is number");
    }
}

}  // namespace
