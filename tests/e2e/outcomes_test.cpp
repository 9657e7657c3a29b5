// What the wizard says at the end of a run is what the device reports when
// it is identified again: an FPGA-only update leaves a mixed device, and
// firmware that does not start ends the run failed.
#include <gtest/gtest.h>

#include <wx/dataview.h>
#include <wx/stattext.h>
#include <algorithm>

#include <memory>
#include <string>

#include "lab/korvan_lab/lab_catalog.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"
#include "wx_test_env.h"

using namespace korvan::test;
namespace lab_ns = korvan::lab;

namespace {

// Leaves only the FPGA ticked in the versions page's table, as a user would.
bool only_the_fpga(LabApp& app) {
    wxDataViewListCtrl* table = app.versions().m_component_list;
    for (unsigned row = 0; row < static_cast<unsigned>(table->GetItemCount()); ++row)
        if (app.session().rows().at(row).description != "FPGA")
            table->SetToggleValue(false, row, 0);
    return true;
}

TEST(LabOutcomes, AnFpgaOnlyUpdateSaysWhatWasUpdatedAndWhatIsOlder) {
    KORVAN_START_BENCH(bench);
    PrivateTemp temp;
    LabApp app(bench->catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run =
        run_lab_update(app, {}, "fpga-only", {}, {}, [&](wxWizard*) { return only_the_fpga(app); });
    EXPECT_EQ(run.step, kSuccess);
    // The line wraps within the page; read as one text.
    std::string detail = run.detail;
    std::replace(detail.begin(), detail.end(), '\n', ' ');
    EXPECT_EQ(detail,
              "Updated: FPGA. The package is not complete: FPGA 1.1.0; Dante module 4.2.0 and "
              "Controller (STM32) 1.0.0 are older than the package.");
    EXPECT_EQ(run.summary, "Dante module: left out\nFPGA: updated\nController (STM32): left out");
    EXPECT_EQ(app.ExitCode(), 0);
    // The versions page says the same of the device now.
    EXPECT_EQ(current_version_label(app.session()).utf8_string(),
              "mixed: FPGA 1.1.0; Dante module 4.2.0 and Controller (STM32) 1.0.0 are older "
              "than the package");
}

// The device keeps reporting what it reported first, whatever was written.
void keep_old_versions(lab_ns::LabDevice& device) {
    lab_ns::CliOptions cli = device.device->cli().options();
    const std::optional<nlohmann::json> first = cli.id_source ? cli.id_source() : std::nullopt;
    cli.id_source = [first] { return first; };
    device.device->cli().set_options(std::move(cli));
}

TEST(LabOutcomes, FirmwareThatDoesNotStartEndsTheRunFailed) {
    KORVAN_START_BENCH(bench);
    keep_old_versions(bench->device());
    PrivateTemp temp;
    LabApp app(bench->catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update(app, {}, "old-version", {}, {},
                                      [&](wxWizard*) { return only_the_fpga(app); });
    EXPECT_EQ(run.step, kFailed);
    EXPECT_EQ(unwrapped(run.detail),
              "FPGA failed: The FPGA still reports 1.0.0 after 1.1.0 was programmed");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].title, "Update failed");
    EXPECT_EQ(run.messages[0].message, "The FPGA still reports 1.0.0 after 1.1.0 was programmed");
    EXPECT_EQ(unwrapped(run.summary),
              "Dante module: left out FPGA: failed (The FPGA still reports 1.0.0 after 1.1.0 was "
              "programmed) Controller (STM32): left out");
    EXPECT_EQ(app.ExitCode(), 1);
    // The journal keeps what the device reported.
    const auto attempts = app.session().journal().attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].result, "failed");
    EXPECT_EQ(attempts[0].reported, "1.0.0");
}

}  // namespace
