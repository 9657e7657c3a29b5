// The device read back after a run: each component's outcome from what the
// device then reports, the device's version as a whole (a package's, or
// mixed with how it differs), and the journal keeping the versions reported
// and confirming a power-cycled component at the next discovery.
#include "update/read_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "update/device_model.h"
#include "update/run_result.h"
#include "update/session_journal.h"

using korvan::test::TempDir;
using namespace korvan::update;
using nlohmann::json;

namespace {

using O = ComponentOutcome;

// A device of model m with each component's reported "fw".
json device(std::map<std::string, std::string> versions, const std::string& model = "m") {
    // Components sit at the top level beside "model", as in a discovered record. The revision is
    // fixed at "1", and an empty model gives a record that counts as not identified.
    json record = {{"model", model}};
    for (const auto& [key, fw] : versions)
        record[key] = {{"hw", "1"}, {"fw", fw}};
    return record;
}

// Builds a run as the flasher leaves it, before any read-back: outcomes are set with no reason and
// no reported version. The names must all exist first, because RunOutcome takes them when it is
// built and confirm() then goes by index.
RunOutcome flashed(std::vector<O> outcomes) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        names.push_back("c" + std::to_string(i));
    RunOutcome run(names);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        run.confirm(i, outcomes[i], "", "");
    return run;
}

TEST(ReadBack, EachOutcomeIsWhatTheDeviceReportsAfterTheRun) {
    // The values are key, description, version before, version programmed and whether a power
    // cycle is needed. The reasons expected below quote 1.0.0 and 1.1.0 from here.
    const ReadBackPart fpga{"fpga", "FPGA", "1.0.0", "1.1.0", false};
    ReadBackPart cycled = fpga;
    cycled.power_cycle = true;
    struct Case {
        const char* name;
        O flasher;  // what the flasher said
        ReadBackPart part;
        json after;  // the device identified again
        O outcome;
        const char* reason;   // a part of it ("" for none)
        const char* failure;  // a part of it ("" for none)
        RunResult result;
    } cases[] = {
        {"reports the new version", O::Updated, fpga, device({{"fpga", "1.1.0"}}), O::Updated, "",
         "", RunResult::Updated},
        {"still the old one", O::Updated, fpga, device({{"fpga", "1.0.0"}}), O::Failed,
         "The FPGA still reports 1.0.0 after 1.1.0 was programmed",
         "The FPGA still reports 1.0.0 after 1.1.0 was programmed", RunResult::Failed},
        {"another version", O::Updated, fpga, device({{"fpga", "1.0.5"}}), O::Failed,
         "The FPGA reports 1.0.5 after 1.1.0", "The FPGA reports 1.0.5", RunResult::Failed},
        {"not identified again", O::Updated, fpga, nullptr, O::Unconfirmed,
         "could not be identified", "was programmed with 1.1.0", RunResult::Failed},
        {"no model in its answer", O::Updated, fpga, device({{"fpga", "1.1.0"}}, ""),
         O::Unconfirmed, "could not be identified", "", RunResult::Failed},
        {"reports nothing of it", O::Updated, fpga, device({{"stm32", "1.1.0"}}), O::Unconfirmed,
         "reports no version", "", RunResult::Failed},
        {"cancelled too late", O::Cancelled, fpga, device({{"fpga", "1.1.0"}}), O::Updated,
         "the cancel came too late", "", RunResult::Updated},
        {"cancelled in time", O::Cancelled, fpga, device({{"fpga", "1.0.0"}}), O::Cancelled, "", "",
         RunResult::Cancelled},
        {"a failure stays one", O::Failed, fpga, device({{"fpga", "1.1.0"}}), O::Failed, "", "",
         RunResult::Failed},
        {"skipped stays skipped", O::Skipped, fpga, device({{"fpga", "1.0.0"}}), O::Skipped, "", "",
         RunResult::Cancelled},
        {"waits for a power cycle", O::Updated, cycled, device({{"fpga", "1.0.0"}}), O::PowerCycle,
         "", "", RunResult::Updated},
        {"power cycle not needed after all", O::Updated, cycled, device({{"fpga", "1.1.0"}}),
         O::Updated, "", "", RunResult::Updated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOutcome run = flashed({c.flasher});
        // This call does two things: it changes the run's outcomes, reasons and reported versions
        // in place, and returns the text of the failure, empty when the read-back found no new
        // fault.
        const std::string failure = confirm_outcomes(run, {c.part}, c.after);
        EXPECT_EQ(run.outcome(0), c.outcome) << outcome_name(run.outcome(0));
        // Searching for an empty text always succeeds, so this line proves nothing when no reason
        // is expected; the next one then requires the reason to be really empty.
        EXPECT_NE(run.reason(0).find(c.reason), std::string::npos) << run.reason(0);
        EXPECT_EQ(run.reason(0).empty(), !*c.reason) << run.reason(0);
        // Every component the read-back finds at fault is the run's failure.
        const bool at_fault =
            c.flasher != c.outcome && (c.outcome == O::Failed || c.outcome == O::Unconfirmed);
        // An outcome that was already Failed gives no new text: "a failure stays one" expects an
        // empty failure, while Updated turning into Failed or Unconfirmed must give one. This also
        // covers the rows whose expected failure is "" although a text is returned.
        EXPECT_EQ(failure.empty(), !at_fault) << failure;
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_EQ(result_of(run, failure), c.result);
        // is_object() has to come first, because value() throws on the null record of the device
        // that was not identified again.
        const bool identified = c.after.is_object() && c.after.value("model", "") != "";
        // The reported version is kept even when it is the wrong one, such as 1.0.5. It stays
        // empty when the model is missing, although that record does hold 1.1.0 for the FPGA.
        EXPECT_EQ(run.reported(0), identified && c.after.contains("fpga")
                                       ? c.after["fpga"]["fw"].get<std::string>()
                                       : "");
    }
}

// Read from the install description: the entries marked for the update, in
// the run's order, with what the device reported before and the catalog's
// power-cycle member.
TEST(ReadBack, ThePartsOfTheRunComeFromTheInstallDescription) {
    // The versions before the run come from these "fw" members, not from the install description,
    // which holds only the targets.
    json record = device({{"fpga", "1.0.0"}, {"stm32", "0.9"}});
    record["install"]["components"] = {
        {"fpga", {{{"update", true}, {"version", "1.1.0"}, {"description", "FPGA"}}}},
        {"stm32",
         {{{"update", true},
           {"version", "1.1.0"},
           {"description", "Controller"},
           {"power_cycle", true}}}},
        {"dante", {{{"update", false}, {"version", "4.3.0"}, {"description", "Dante"}}}}};
    const auto parts = read_back_parts(record);
    // Dante is listed with "update" false and so is left out. The other two follow the sorted
    // order of the JSON keys, fpga before stm32.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].key, "fpga");
    EXPECT_EQ(parts[0].before, "1.0.0");
    // The FPGA's entry has no "power_cycle" member, and an absent one counts as false.
    EXPECT_FALSE(parts[0].power_cycle);
    EXPECT_EQ(parts[1].description, "Controller");
    EXPECT_EQ(parts[1].before, "0.9");
    EXPECT_EQ(parts[1].target, "1.1.0");
    EXPECT_TRUE(parts[1].power_cycle);
}

json packages() {
    auto package = [](const std::string& fpga, const std::string& stm32, const std::string& dante) {
        return json{{"components",
                     {{"fpga", {{{"version", fpga}, {"description", "FPGA"}}}},
                      {"stm32", {{{"version", stm32}, {"description", "Controller (STM32)"}}}},
                      {"dante", {{{"version", dante}, {"description", "Dante module"}}}}}}};
    };
    return {{"1.0.0", package("1.0.0", "1.0.0", "4.2.0")},
            {"1.1.0", package("1.1.0", "1.1.0", "4.3.0")}};
}

TEST(DeviceVersion, OnePackagesVersionsOrMixed) {
    struct Case {
        const char* name;
        json record;
        DeviceVersion::Kind kind;
        const char* version;
        const char* text;
    } cases[] = {
        {"the older package", device({{"fpga", "1.0.0"}, {"stm32", "1.0.0"}, {"dante", "4.2.0"}}),
         DeviceVersion::Kind::Package, "1.0.0", ""},
        {"the newer package", device({{"fpga", "1.1.0"}, {"stm32", "1.1.0"}, {"dante", "4.3.0"}}),
         DeviceVersion::Kind::Package, "1.1.0", ""},
        {"only the FPGA updated",
         device({{"fpga", "1.1.0"}, {"stm32", "1.0.0"}, {"dante", "4.2.0"}}),
         DeviceVersion::Kind::Mixed, "",
         "FPGA 1.1.0; Dante module 4.2.0 and Controller (STM32) 1.0.0 are older than the "
         "package"},
        {"one older, one newer, one silent", device({{"fpga", "1.2.0"}, {"stm32", "1.0.0"}}),
         DeviceVersion::Kind::Mixed, "",
         "Controller (STM32) 1.0.0 is older than the package; FPGA 1.2.0 is newer than the "
         "package; Dante module reports no version"},
        {"reports nothing", device({}), DeviceVersion::Kind::Unknown, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the package that a mixed device is compared with. With FPGA 1.2.0
        // and STM32 1.0.0 against 1.1.0, the text names the older component, then the newer, then
        // the silent Dante module; components equal to the package come before all of these.
        const DeviceVersion version = device_version(c.record, packages(), "1.1.0");
        EXPECT_EQ(version.kind, c.kind);
        EXPECT_EQ(version.version, c.version);
        EXPECT_EQ(version.text, c.text);
    }
    // Components in the same state share one phrase in key order, dante before stm32, and the verb
    // turns plural: "report" here, "reports" for a single one.
    EXPECT_EQ(version_line(device_version(device({{"fpga", "1.1.0"}}), packages(), "1.1.0")),
              "mixed (FPGA 1.1.0; Dante module and Controller (STM32) report no version)");
    // Without any package there is nothing to compare with, so the kind is Unknown even though the
    // device reports a version.
    EXPECT_EQ(device_version(device({{"fpga", "1.1.0"}}), json::object(), "").kind,
              DeviceVersion::Kind::Unknown);
}

TEST(DeviceModel, IdentityAndEachComponentOfThePackage) {
    json record = device({{"fpga", "1.1.0"}, {"stm32", "1.0.0"}}, "Korvan Lab KL-1");
    // The identity is gathered across connections: serial and location come from the first, the
    // host from the second.
    record["connections"] = {
        {{"id", "usb"}, {"params", {{"serial", "FT5KORV1A"}, {"location", "loc:00002101"}}}},
        {{"id", "net"}, {"params", {{"hostname", "dante.local"}}}}};
    const DeviceModel model = device_model(record, packages()["1.1.0"]);
    EXPECT_EQ(model.model, "Korvan Lab KL-1");
    EXPECT_EQ(model.identity.serial, "FT5KORV1A");
    EXPECT_EQ(model.identity.location, "loc:00002101");
    EXPECT_EQ(model.identity.host, "dante.local");
    // The list follows the package and not the device, so the Dante module appears with an empty
    // version although the record says nothing of it.
    ASSERT_EQ(model.components.size(), 3u);
    EXPECT_EQ(model.components[0].description, "Dante module");
    EXPECT_EQ(model.components[0].version, "");
    EXPECT_EQ(model.components[1].key, "fpga");
    EXPECT_EQ(model.components[1].version, "1.1.0");
    EXPECT_EQ(model.components[1].revision, "1");
}

// The journal keeps the result and version of the read-back; an attempt
// that waited for a power cycle becomes updated once a later discovery
// finds the device reporting its version, and only then.
TEST(ReadBackJournal, TheReportedVersionsAndAPowerCycleConfirmedLater) {
    TempDir dir("korvan-journal");
    SessionJournal journal;
    journal.open(dir / "updates.sqlite", "log", {});
    json record = device({{"fpga", "1.0.0"}, {"stm32", "1.0.0"}}, "Korvan Lab KL-1");
    record["connections"] = {
        {{"id", "usb"}, {"params", {{"serial", "FT5KORV1A"}, {"location", "loc:00002101"}}}}};
    // Neither entry asks for a power cycle; the test sets that outcome itself through confirm(),
    // so the journal is tried without the read-back's own decision.
    record["install"]["components"] = {
        {"fpga", {{{"update", true}, {"version", "1.1.0"}, {"description", "FPGA"}}}},
        {"stm32", {{{"update", true}, {"version", "1.1.0"}, {"description", "Controller"}}}}};
    journal.run_starting(record);
    // Index 0 must be the FPGA and index 1 the controller, in the sorted order of the install
    // description, because the journal and the run are matched by index alone.
    RunOutcome run({"FPGA", "Controller"});
    for (std::size_t i = 0; i < 2; ++i) {
        journal.component_started(i);
        run.record(i, O::Updated);
        journal.component_ended(i, O::Updated);
    }
    // Both components still report 1.0.0, yet one has failed and the other only waits. The version
    // alone cannot tell them apart later, so the journal has to keep the result.
    run.confirm(0, O::Failed, "The FPGA still reports 1.0.0 after 1.1.0 was programmed", "1.0.0");
    run.confirm(1, O::PowerCycle, "", "1.0.0");
    journal.run_confirmed(run);
    journal.run_ended(run);
    // Reads the journal anew on each call, so every check sees what is stored at that moment.
    auto results = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        for (const JournalAttempt& a : journal.attempts())
            found.push_back({a.result, a.reported});
        return found;
    };
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(results(), (Rows{{"failed", "1.0.0"}, {"power-cycle", "1.0.0"}}));

    // Still the old version: not confirmed; another device: not touched.
    journal.confirm_power_cycles(record);
    json other = record;
    // With another serial and location but the awaited version, only the identity keeps this
    // record from confirming the first device's attempt.
    other["connections"][0]["params"] = {{"serial", "FT5KORV2A"}, {"location", "loc:00002201"}};
    other["stm32"]["fw"] = "1.1.0";
    journal.confirm_power_cycles(other);
    EXPECT_EQ(results(), (Rows{{"failed", "1.0.0"}, {"power-cycle", "1.0.0"}}));
    // Power-cycled, the device reports the new version.
    record["stm32"]["fw"] = "1.1.0";
    // The FPGA now reports its target too, yet its row must stay failed with 1.0.0: only an
    // attempt waiting for a power cycle is settled here.
    record["fpga"]["fw"] = "1.1.0";
    journal.confirm_power_cycles(record);
    EXPECT_EQ(results(), (Rows{{"failed", "1.0.0"}, {"updated", "1.1.0"}}));
}

}  // namespace
