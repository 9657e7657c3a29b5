// Whether a row's component already has the row's version, and which parts
// of a package an update of some rows leaves the device without.
#include <gtest/gtest.h>

#include "update/component_row.h"

namespace {

using korvan::update::ComponentRow;

ComponentRow row(const char* description, const char* current, const char* version, bool selected) {
    ComponentRow r;
    r.description = description;
    r.current = current;
    r.version = version;
    r.selected = selected;
    return r;
}

TEST(ComponentRow, AlreadyInstalled) {
    struct Case {
        const char* current;
        const char* version;
        bool installed;
    } cases[] = {
        {"1.1.0", "1.1.0", true},
        {"1.0.0", "1.1.0", false},
        {"1.2.0", "1.1.0", false},
        {"", "1.1.0", false},        // the device did not say
        {"", "", false},             // nor did the package
        {"1.01.0", "1.1.0", false},  // another text is another version
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " / " + c.version);
        EXPECT_EQ(korvan::update::already_installed(row("FPGA", c.current, c.version, true)),
                  c.installed);
    }
}

TEST(ComponentRow, LeftBehindAreTheUnselectedThatLackTheVersion) {
    const std::vector<ComponentRow> rows = {
        row("Dante module", "4.2.0", "4.3.0", false),        // left out, older
        row("FPGA", "1.0.0", "1.1.0", true),                 // to be programmed
        row("Controller (STM32)", "1.1.0", "1.1.0", false),  // left out, has it
        row("Web", "", "4.3.0", false),                      // left out, unknown
    };
    EXPECT_EQ(korvan::update::left_behind(rows), (std::vector<std::string>{"Dante module", "Web"}));
    EXPECT_TRUE(korvan::update::left_behind({rows[1], rows[2]}).empty());
}

}  // namespace
