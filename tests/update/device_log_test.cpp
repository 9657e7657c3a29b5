// What the run log says of a device: a tag that tells identical devices
// apart, the line for each found device, and the versions after a run.
#include "update/device_log.h"

#include <gtest/gtest.h>

namespace {

using korvan::update::ComponentOutcome;
using korvan::update::ComponentRow;
using korvan::update::RunOutcome;
using nlohmann::json;

// Only the first connection has a serial, and only the second has an access message. The second's
// location "x" differs from the first's, so a tag or line built from the wrong connection would
// show it.
json usb_device(const std::string& serial, const std::string& location) {
    return {{"model", "Korvan Lab KL-1"},
            {"fpga", {{"fw", "1.0.0"}, {"hw", "1"}}},
            {"stm32", {{"fw", "1.0.0"}, {"hw", "1"}}},
            {"connections",
             {{{"id", "uart-cli"}, {"params", {{"serial", serial}, {"location", location}}}},
              {{"id", "uart-fpgaflash"},
               {"params", {{"location", "x"}}},
               {"access", {{"message", "Another program is using the device (interface B)"}}}}}}};
}

// The cases step down through what a record can offer: serial with location, location alone, host
// name, model, and at last a number. An empty model counts as none, and a null record must work
// too. The index passed is 3 and counts from zero, hence "device #4".
TEST(DeviceLog, TheTagTellsDevicesApart) {
    const struct {
        json record;
        std::string tag;
    } cases[] = {
        {usb_device("FT5KORV3A", "loc:00002301"), "FT5KORV3A loc:00002301"},
        {{{"connections", {{{"params", {{"location", "loc:00002101"}}}}}}}, "loc:00002101"},
        {{{"model", "M"}, {"connections", {{{"params", {{"hostname", "dante-1.local"}}}}}}},
         "dante-1.local"},
        {{{"model", "M"}}, "M"},
        {{{"model", ""}}, "device #4"},
        {json(), "device #4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(korvan::update::log_tag(c.record, 3), c.tag) << c.record;
}

// Index 2 is printed as device 3. The uart-cli connection has no access entry and so goes
// unmentioned, while the blocked one is named with its message.
TEST(DeviceLog, AFoundDeviceIsLoggedWithItsVersionsAndWhatCannotBeOpened) {
    EXPECT_EQ(korvan::update::found_device_line(usb_device("FT5KORV3A", "loc:00002301"), 2),
              "device 3: FT5KORV3A loc:00002301, model \"Korvan Lab KL-1\", installed fpga 1.0.0 "
              "(hw 1), stm32 1.0.0 (hw 1), connection uart-fpgaflash not accessible: Another "
              "program is using the device (interface B)");
    // The number shows up twice, once as the line's own prefix and once as the tag, because this
    // record has nothing better to be told apart by. The empty model is still printed, in quotes.
    EXPECT_EQ(korvan::update::found_device_line({{"model", ""}}, 0),
              "device 1: device #1, model \"\", no component versions reported");
}

TEST(DeviceLog, VersionsAfterARunFollowEachOutcome) {
    // Every row offers 1.1.0, so a result that shows another version or "unknown" cannot have been
    // taken from the package.
    auto row = [](std::string key, std::string current, bool selected) {
        ComponentRow r;
        r.key = std::move(key);
        r.description = r.key;
        r.current = std::move(current);
        r.version = "1.1.0";
        r.selected = selected;
        return r;
    };
    const std::vector<ComponentRow> rows = {row("dante", "4.2.0", false),
                                            row("fpga", "1.0.0", true), row("stm32", "", true),
                                            row("web", "1.0.0", true)};
    // Outcomes are indexed over the selected components only, not over the rows: dante is left
    // out, so outcome 0 belongs to rows[1], the FPGA.
    RunOutcome outcome({"fpga", "stm32", "web"});
    outcome.record(0, ComponentOutcome::Updated);
    outcome.record(1, ComponentOutcome::Failed);  // web is skipped after it
    // As the device was read back: the FPGA at its new version, the
    // controller silent, the skipped component as it was.
    outcome.confirm(0, ComponentOutcome::Updated, "", "1.1.0");
    // The empty version read back is what becomes "unknown" in the line; the reason "no answer"
    // does not appear there.
    outcome.confirm(1, ComponentOutcome::Failed, "no answer", "");
    outcome.confirm(2, ComponentOutcome::Skipped, "", "1.0.0");
    // Dante has no outcome, so its version comes from the row's current field.
    EXPECT_EQ(korvan::update::versions_after_run(rows, outcome),
              "dante 4.2.0 (not selected), fpga 1.1.0 (updated), stm32 unknown (failed), web "
              "1.0.0 (skipped)");
    EXPECT_EQ(korvan::update::versions_after_run({}, RunOutcome()), "no components");
}

}  // namespace
