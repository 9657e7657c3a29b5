/*
 * Pins down the version order with a table of pairs, then checks that sorted_keys applies it to
 * the keys of a JSON object, newest first. Each pair is compared in both directions and through
 * NaturalLess and NaturalGreater, so all three must agree. The last test sorts many keys whose
 * order is circular.
 */
#include "catalog/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/json_utils.h"

namespace {

struct Case {
    std::string a;
    std::string b;
    int expected;  // version_compare(a, b)
};

TEST(VersionOrder, Compare) {
    // A "-" suffix sorts before the bare version, other suffixes after it: 1.0-beta3 < 1.0 < 1.0a.
    // The 23- and 24-digit numbers exceed 64 bits, yet must still order by value.
    const std::vector<Case> cases = {
        {"1.9", "1.10", -1},
        {"1.0-beta3", "1.0", -1},
        {"1.0", "1.0.1", -1},
        {"1.0", "1.0a", -1},
        {"1", "01", -1},
        {"01", "001", -1},
        {"0", "00", -1},
        {"1.0-rc", "1.0.1", -1},
        {"", "1", -1},
        {"-x", "", -1},
        {"", "", 0},
        {"1.2.3", "1.2.3", 0},
        {"1a", "a1", -1},
        {"Ab", "ab", -1},
        {"1.0-alpha", "1.0-beta", -1},
        {"2.0", "10.0", -1},
        {"000010", "9", 1},
        {"1.0.0", "1.0", 1},
        {"v1.2", "v1.10", -1},
        {"a", "ab", -1},
        {"99999999999999999999999", "100000000000000000000000", -1},
        {"1.\xff", "1.a", 1},  // bytes compare unsigned
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_compare(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(version_compare(c.b, c.a), -c.expected) << '"' << c.b << "\" vs \"" << c.a << '"';
        // For equal versions both predicates must be false.
        EXPECT_EQ(NaturalLess{}(c.a, c.b), c.expected < 0);
        EXPECT_EQ(NaturalGreater{}(c.a, c.b), c.expected > 0);
    }
}

TEST(VersionOrder, SortedKeysNewestFirst) {
    const auto object = nlohmann::json::parse(R"({"1.9": 1, "1.10": 2, "1.10-rc1": 3})");
    EXPECT_EQ(json_utils::sorted_keys(object),
              (std::vector<std::string>{"1.10", "1.10-rc1", "1.9"}));
    EXPECT_TRUE(json_utils::sorted_keys(nullptr).empty());
    EXPECT_TRUE(json_utils::sorted_keys(nlohmann::json::object()).empty());
}

TEST(VersionOrder, SortingKeysThatFormACycleStaysInBounds) {
    // "", "1" and "-x" order in a circle ("" < "1" < "-x" < ""), as do "1",
    // "1+" and "1-": sorting them must neither crash nor lose a key.
    nlohmann::json object = nlohmann::json::object();
    const std::vector<std::string> stems = {"", "1", "-x", "1+", "1-", "1", "+", "-"};
    // The stems repeat every 8 rounds with one more "+", up to 37 at i = 299.
    for (int i = 0; i < 300; ++i)
        object[stems[i % stems.size()] + std::string(static_cast<std::size_t>(i / 8), '+')] = i;
    const auto keys = json_utils::sorted_keys(object);
    // Some keys coincide (i = 3 and i = 9 both give "1+"), so the object holds fewer than 300.
    ASSERT_EQ(keys.size(), object.size());
    for (const auto& key : keys)
        EXPECT_TRUE(object.contains(key));
}

}  // namespace
