// What an update to the chosen version would do, and when it must be confirmed.
#include <gtest/gtest.h>

#include "update/verdict.h"

namespace {

using korvan::update::Verdict;
using korvan::update::VerdictInput;
using korvan::update::versions_verdict;
using Kind = Verdict::Kind;

// Feeds tables of inputs to versions_verdict and compares the verdict that comes back with the
// expected one. The first table pins the kind, the text and the need to confirm; the second pins
// nothing_new, which turns on an eighth input that the first table leaves at its default. The rows
// do not depend on each other. Some set several conditions at once, and those settle which
// condition wins.
TEST(Verdict, TableOfCases) {
    struct Case {
        const char* name;
        VerdictInput in;
        Kind kind;
        const char* text;
        bool confirm;
    } cases[] = {
        {"nothing available",
         {"1.0.0", "", "", false, false, 0, 0},
         Kind::None,
         "No firmware available",
         false},
        {"newer, the latest",
         {"1.0.0", "1.1.0", "1.1.0", false, false, 3, 3},
         Kind::Newer,
         "Latest firmware will be installed",
         false},
        {"newer, not the latest",
         {"1.0.0", "1.1.0", "1.2.0", false, false, 3, 3},
         Kind::Newer,
         "A newer firmware will be installed",
         false},
        {"same, the latest",
         {"1.1.0", "1.1.0", "1.1.0", false, false, 3, 3},
         Kind::Same,
         "Latest firmware already installed",
         true},
        {"same, not the latest",
         {"1.0.0", "1.0.0", "1.1.0", false, false, 3, 3},
         Kind::Same,
         "Selected firmware already installed",
         true},
        {"older",
         {"1.1.0", "1.0.0", "1.1.0", false, false, 3, 3},
         Kind::Downgrade,
         "Downgrading: An older version will be installed",
         true},
        {"natural order",
         {"1.9.0", "1.10.0", "1.10.0", false, false, 1, 1},
         Kind::Newer,
         "Latest firmware will be installed",
         false},
        {"blank device wins",
         {"", "1.1.0", "1.1.0", true, true, 3, 1},
         Kind::Blank,
         "Firmware will be installed on an unknown/blank device",
         true},
        {"overridden",
         {"1.1.0", "1.0.0", "1.1.0", false, true, 3, 3},
         Kind::Incompatible,
         "Firmware is incompatible with detected device",
         true},
        {"newer but not every file",
         {"1.0.0", "1.1.0", "1.1.0", false, false, 3, 2},
         Kind::Incomplete,
         "Not all components will be updated",
         true},
        {"no file ticked at all",
         {"1.0.0", "1.1.0", "1.1.0", false, false, 3, 0},
         Kind::NothingSelected,
         "No component is selected: tick the components to update",
         false},
        {"a downgrade keeps its own warning",
         {"1.1.0", "1.0.0", "1.1.0", false, false, 3, 2},
         Kind::Downgrade,
         "Downgrading: An older version will be installed",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = versions_verdict(c.in);
        // Rows with several conditions pin the precedence. The blank row also has the second flag
        // set and 1 of 3 files ticked, yet gives Blank. The last row ticks 2 of 3 files while
        // going from 1.1.0 to 1.0.0, and gives Downgrade rather than Incomplete.
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(verdict.text, c.text);
        // No question is expected for a plain newer version, nor where there is nothing to install
        // (None, NothingSelected).
        EXPECT_EQ(verdict.needs_confirmation, c.confirm);
    }
}

// An update whose every ticked component already has its version writes
// nothing new, unless the device's own report cannot be trusted.
TEST(Verdict, NothingNewWhenEveryTickedComponentHasItsVersion) {
    // The last two numbers are compared: 3, 1, 1 counts as nothing new although two files are left
    // out, while 3, 3, 2 does not. Equality is not enough by itself, since 3, 0, 0 is expected to
    // be false.
    struct Case {
        const char* name;
        VerdictInput in;
        bool nothing_new;
    } cases[] = {
        {"every component installed", {"1.1.0", "1.1.0", "1.1.0", false, false, 3, 3, 3}, true},
        {"one component still older", {"1.1.0", "1.1.0", "1.1.0", false, false, 3, 3, 2}, false},
        {"the ticked ones installed, the others not",
         {"1.0.0", "1.1.0", "1.1.0", false, false, 3, 1, 1},
         true},
        {"an older version chosen that the ticked one has",
         {"1.1.0", "1.0.0", "1.1.0", false, false, 3, 1, 1},
         true},
        {"nothing ticked", {"1.1.0", "1.1.0", "1.1.0", false, false, 3, 0, 0}, false},
        {"blank device", {"", "1.1.0", "1.1.0", true, false, 3, 3, 3}, false},
        {"model overridden", {"1.1.0", "1.1.0", "1.1.0", false, true, 3, 3, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Either flag outweighs the counts: the last two rows have 3, 3, 3 and still expect false.
        EXPECT_EQ(versions_verdict(c.in).nothing_new, c.nothing_new);
    }
}

}  // namespace
