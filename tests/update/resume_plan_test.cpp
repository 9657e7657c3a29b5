// The plan of `update --resume`: the journal's cut-off attempts grouped by
// device, the newest naming the version, limited to a named device.
#include "update/resume_plan.h"

#include <gtest/gtest.h>

using namespace korvan::update;

namespace {

// Any serial other than FT5KORV1A gets the second location, so the helper serves two devices only.
JournalAttempt cut(const std::string& serial, const std::string& component,
                   const std::string& target) {
    JournalAttempt a;
    a.serial = serial;
    a.location = serial == "FT5KORV1A" ? "loc:00002101" : "loc:00002201";
    a.component = component;
    a.target = target;
    return a;
}

TEST(ResumePlan, OneEntryPerDeviceWithEveryComponentCutOff) {
    // The newest attempt stands last. FT5KORV1A was cut off on its FPGA at 1.0.0 and later at
    // 1.1.0, so its entry lists the FPGA once and takes 1.1.0.
    const std::vector<JournalAttempt> interrupted = {
        cut("FT5KORV1A", "fpga", "1.0.0"), cut("FT5KORV2A", "stm32", "1.1.0"),
        cut("FT5KORV1A", "stm32", "1.1.0"), cut("FT5KORV1A", "fpga", "1.1.0")};
    // An empty device selects all. Otherwise a location or a serial is accepted, the serial in any
    // case and without its last letter, and a device with no cut-off attempt gives an empty plan.
    struct Case {
        const char* device;
        std::vector<std::string> serials;
        std::vector<std::set<std::string>> components;
        std::vector<std::string> targets;
    } cases[] = {
        {"", {"FT5KORV1A", "FT5KORV2A"}, {{"fpga", "stm32"}, {"stm32"}}, {"1.1.0", "1.1.0"}},
        {"loc:00002201", {"FT5KORV2A"}, {{"stm32"}}, {"1.1.0"}},
        {"ft5korv1", {"FT5KORV1A"}, {{"fpga", "stm32"}}, {"1.1.0"}},
        {"loc:00009901", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const auto plan = resume_plan(interrupted, c.device);
        // Stops the case here on a wrong count, since the loop indexes the expected lists by the
        // plan's size.
        ASSERT_EQ(plan.size(), c.serials.size());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].attempt.serial, c.serials[i]);
            EXPECT_EQ(plan[i].components, c.components[i]);
            EXPECT_EQ(plan[i].attempt.target, c.targets[i]);
        }
    }
}

}  // namespace
