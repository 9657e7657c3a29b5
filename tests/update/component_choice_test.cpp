// Which rows an update programs when components are named by key.
#include <gtest/gtest.h>

#include "update/component_choice.h"

namespace {

using korvan::update::ComponentRow;

std::vector<ComponentRow> package_rows() {
    std::vector<ComponentRow> rows(3);
    rows[0].key = "dante";
    rows[0].connection = "ignored";  // its connection was ignored
    rows[1].key = "fpga";
    rows[2].key = "stm32";
    return rows;
}

TEST(ComponentChoice, TableOfCases) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<bool> ticked;
        std::optional<std::string> unknown;
    } cases[] = {
        {{}, {false, true, true}, {}},
        {{"stm32"}, {false, false, true}, {}},
        {{"fpga", "stm32", "fpga"}, {false, true, true}, {}},
        {{"dante"}, {false, false, false}, {}},  // named, but it cannot be reached
        {{"stm32", "gpu", "abc"}, {}, "abc"},    // the first unknown in key order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        const auto choice = korvan::update::choose_components(package_rows(), c.keys);
        EXPECT_EQ(choice.ticked, c.ticked);
        EXPECT_EQ(choice.unknown, c.unknown);
        EXPECT_EQ(choice.keys, (std::vector<std::string>{"dante", "fpga", "stm32"}));
    }
}

}  // namespace
