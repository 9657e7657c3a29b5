/*
 * Checks the JSON helpers behind the catalog, mostly by running tables of inputs against expected
 * results. Conversions to int and to string come first, with the exception that each kind of bad
 * input raises, followed by deep merging, the walk over leaf values, placeholder substitution and
 * the rewriting of a record's "web" member. Helpers that change their argument in place get a
 * named value, which is compared afterwards. The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/id_fix.h"
#include "catalog/json_utils.h"

namespace {

using nlohmann::json;

TEST(CatalogValues, ToInt) {
    struct Case {
        json value;
        int expected;
    };
    // Text takes its base from the prefix: "0x0403" is 4 * 256 + 3 = 1027 and "010" is octal 8.
    // Leading blanks and trailing text are tolerated, so "  42 ms" gives 42. Fractions are cut
    // towards zero, -3.9 to -3, and the last two rows are the limits of a 32-bit int.
    const std::vector<Case> cases = {
        {1000, 1000},
        {"1000", 1000},
        {"0x0403", 1027},
        {"0X10", 16},
        {"010", 8},
        {"  42 ms", 42},
        {"-7", -7},
        {-7, -7},
        {3.9, 3},
        {-3.9, -3},
        {true, 1},
        {false, 0},
        {json(2147483647u), 2147483647},
        {json(-2147483648LL), -2147483648},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_utils::to<int>(c.value), c.expected) << c.value.dump();
}

TEST(CatalogValues, ToIntErrors) {
    // Being a std::string, this makes EXPECT_EQ compare characters; two char pointers would be
    // compared by address.
    const std::string unsupported = "json_utils::to<int>: unsupported JSON type";
    for (const json& value :
         {json(nullptr), json::object(), json::array({1}), json::binary({1, 2})}) {
        try {
            json_utils::to<int>(value);
            ADD_FAILURE() << "no exception for " << value.type_name();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), unsupported);
        }
    }
    // Text without a leading number raises invalid_argument. It derives from std::logic_error, so
    // a handler for std::runtime_error, like the one above, does not catch it.
    for (const json& value : {json("abc"), json(""), json("  ")})
        EXPECT_THROW(json_utils::to<int>(value), std::invalid_argument) << value.dump();
    // The value is checked before narrowing: 4294967295 would otherwise wrap to -1 in a 32-bit
    // int. NaN has no integer value and counts as out of range too.
    for (const json& value : {json("99999999999"), json("0x100000000"), json(4294967295u),
                              json(-3000000000LL), json(1e30), json(std::nan(""))})
        EXPECT_THROW(json_utils::to<int>(value), std::out_of_range) << value.dump();
}

TEST(CatalogValues, ToString) {
    struct Case {
        json value;
        std::string expected;
    };
    // Strings come back without quotes and null as empty text, so null and "" can't be told apart
    // afterwards. Arrays and objects give compact JSON with sorted keys, which is why "a" precedes
    // "b" in the parsed row.
    const std::vector<Case> cases = {
        {nullptr, ""},
        {"text", "text"},
        {"", ""},
        {true, "true"},
        {false, "false"},
        {42, "42"},
        {-1, "-1"},
        {0.1, "0.1"},
        {1.5e300, "1.5e+300"},
        {json::parse(R"({"b": [1, "x"], "a": null})"), R"({"a":null,"b":[1,"x"]})"},
        {json::array(), "[]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_utils::to<std::string>(c.value), c.expected) << c.value.dump();
}

TEST(CatalogValues, MergeExtend) {
    struct Case {
        const char* target;
        const char* source;
        const char* expected;
    };
    const std::vector<Case> cases = {
        // Arrays concatenate, objects merge member by member, new keys are added.
        {R"({"list": [1, 2], "obj": {"a": 1, "b": {"x": 1}}})",
         R"({"list": [3], "obj": {"b": {"y": 2}, "c": 3}, "new": true})",
         R"({"list": [1, 2, 3], "obj": {"a": 1, "b": {"x": 1, "y": 2}, "c": 3}, "new": true})"},
        // A member of another type replaces the target's member.
        {R"({"list": [1, 2], "n": 1})", R"({"list": {"a": 1}, "n": [5]})",
         R"({"list": {"a": 1}, "n": [5]})"},
        {"null", R"({"a": [1]})", R"({"a": [1]})"},
        {R"({"a": 1})", "{}", R"({"a": 1})"},
        {R"({"a": 1})", "null", R"({"a": 1})"},
        // An array source merges under its decimal indices.
        {R"({"0": [1]})", R"([[2], "b"])", R"({"0": [1, 2], "1": "b"})"},
    };
    for (const auto& c : cases) {
        json target = json::parse(c.target);
        json_utils::merge_extend(target, json::parse(c.source));
        EXPECT_EQ(target, json::parse(c.expected)) << c.target << " <- " << c.source;
    }

    // Null is the one non-object target in these tests that turns into an object. A number or an
    // array can't take the member "a", so merging into it raises type_error.
    json number = 5;
    EXPECT_THROW(json_utils::merge_extend(number, json::parse(R"({"a": 1})")), json::type_error);
    json list = json::array({1});
    EXPECT_THROW(json_utils::merge_extend(list, json::parse(R"({"a": 1})")), json::type_error);
}

TEST(CatalogValues, RecursiveIterateAndPopulate) {
    std::vector<std::string> seen;
    auto collect = [&seen](json::iterator it) { seen.push_back(it->dump()); };

    json nested = json::parse(R"({"b": [1, {"c": "x"}], "a": true, "d": null})");
    json_utils::recursive_iterate(nested, collect);
    // Only leaves reach the callback, depth first and in key order: "a" gives true, "b" gives 1
    // and then "x" from the nested object, "d" gives null.
    EXPECT_EQ(seen, (std::vector<std::string>{"true", "1", "\"x\"", "null"}));

    seen.clear();
    json scalar = "alone";
    json_utils::recursive_iterate(scalar, collect);
    EXPECT_EQ(seen, std::vector<std::string>{"\"alone\""});

    seen.clear();
    // For json a scalar is a range of one element, but null is an empty range. The callback
    // therefore runs for a null inside an object and not for a null at the top.
    json null;
    json_utils::recursive_iterate(null, collect);
    EXPECT_TRUE(seen.empty());

    json document = json::parse(
        R"({"$BASEURL": "$BASEURL/a.bin", "list": ["x $BASEURL y", 3], "deep": {"k": "$BASEURL"}})");
    // The pattern is a regular expression, so the dollar sign must be escaped; bare, it would mean
    // the end of the text. Replacement touches string values at any depth and leaves keys alone,
    // which the "$BASEURL" key shows.
    json_utils::populate(document, "\\$BASEURL", "https://h.example/cat");
    EXPECT_EQ(document, json::parse(R"({"$BASEURL": "https://h.example/cat/a.bin",
        "list": ["x https://h.example/cat y", 3], "deep": {"k": "https://h.example/cat"}})"));

    json text = "v$BASEURL";
    json_utils::populate(text, "\\$BASEURL", "1");
    EXPECT_EQ(text, "v1");
}

TEST(CatalogValues, IdFix) {
    struct Case {
        const char* record;
        const char* expected;
    };
    // In these rows a "web" value without its own "fw" is moved whole beneath a new "fw" key, be
    // it text, an object or null. Records without "web" and values that are not objects come back
    // unchanged.
    const std::vector<Case> cases = {
        {R"({"model": "X", "web": {"fw": "1.2", "hw": 1}})",
         R"({"model": "X", "web": {"fw": "1.2", "hw": 1}})"},
        {R"({"web": "1.2"})", R"({"web": {"fw": "1.2"}})"},
        {R"({"web": {"version": "1.2"}})", R"({"web": {"fw": {"version": "1.2"}}})"},
        {R"({"web": null})", R"({"web": {"fw": null}})"},
        {R"({"model": "X", "fpga": {"hw": 3}})", R"({"model": "X", "fpga": {"hw": 3}})"},
        {R"("not an object")", R"("not an object")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(id_fix(json::parse(c.record)), json::parse(c.expected)) << c.record;
}

}  // namespace
