// How each component's line of the programming page ends, watched through
// the gauges the run drives: updated, failed with its reason and advice,
// cancelled, skipped, left out or already installed; no phase of a step that
// is over stays behind, the text beside a gauge gives the gauge's own figure,
// and after the download the versions page says which digests checked each file.
#include <gtest/gtest.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/stattext.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lab/korvan_lab/lab_catalog.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"
#include "wx_test_env.h"

using namespace korvan::test;
namespace lab_ns = korvan::lab;

namespace {

// The last sample of each component's line: how the line looked when its
// gauge was last set.
std::map<std::string, GaugeSample> last_samples(const LabRun& run) {
    std::map<std::string, GaugeSample> last;
    for (const auto& sample : run.samples)
        for (const auto& component : kComponents)
            if (sample.step == "Updating: " + component ||
                sample.step.rfind(component + ": ", 0) == 0)
                last[component] = sample;
    return last;
}

// The rows of the versions page's table are ticked as `ticked` says.
void tick(LabApp& app, const std::map<std::string, bool>& ticked) {
    wxDataViewListCtrl* table = app.versions().m_component_list;
    for (unsigned row = 0; row < static_cast<unsigned>(table->GetItemCount()); ++row) {
        const auto it = ticked.find(app.session().rows().at(row).description);
        if (it != ticked.end())
            table->SetToggleValue(it->second, row, 0);  // the table tells the page
    }
}

// The lab catalog without the SHA-256 of the FPGA's 1.1.0 file: the download
// checks that file by its MD5 alone.
std::string without_fpga_sha256(const std::string& catalog) {
    static const std::regex fpga_sha256(
        R"re(("file": "[^"]*/fpga-1\.1\.0\.bin",\s*"md5": "[^"]*",)\s*"sha256": "[^"]*",)re");
    std::string text = std::regex_replace(catalog, fpga_sha256, "$1");
    EXPECT_NE(text, catalog) << "the lab catalog's FPGA 1.1.0 entry lost its SHA-256";
    return text;
}

}  // namespace

TEST(LabRowEndings, EveryLineEndsInItsTrueState) {
    struct Case {
        std::string name;
        bool sequential = false;
        bool dante_holds = false;
        bool hold_tftp_port = false;
        bool dante_already_installed = false;  // the package's Dante version is the module's
        std::map<std::string, bool> ticks;     // changed on the versions page
        bool cancel_in_the_dante_download = false;
        std::string heading;
        std::string summary;
        // The ending each component's line showed during the run (none for
        // a component that never started).
        std::map<std::string, std::string> line_endings;
    };
    const Case cases[] = {
        {"updated",
         false,
         false,
         false,
         false,
         {},
         false,
         kSuccess,
         "Dante module: updated\nFPGA: updated\nController (STM32): updated",
         {{"Dante module", "Dante module: updated"},
          {"FPGA", "FPGA: updated"},
          {"Controller (STM32)", "Controller (STM32): updated"}}},
        {"failed",
         true,
         false,
         true,
         false,
         {},
         false,
         kFailed,
         "Dante module: failed\nFPGA: skipped\nController (STM32): skipped",
         {{"Dante module", "Dante module: failed"}}},
        {"cancelled",
         true,
         true,
         false,
         false,
         {},
         true,
         kCancelled,
         "Dante module: cancelled\nFPGA: skipped\nController (STM32): skipped",
         {{"Dante module", "Dante module: cancelled"}}},
        {"already-installed",
         false,
         false,
         false,
         true,
         {{"Dante module", false}, {"Controller (STM32)", false}},
         false,
         kSuccess,
         "Dante module: already installed\nFPGA: updated\nController (STM32): left out",
         {{"FPGA", "FPGA: updated"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KORVAN_START_BENCH(bench, lab_ns::KorvanDeviceOptions{}, true, true, c.dante_holds);
        std::optional<HeldUdpPort> held;
        lab_ns::LabPorts ports = bench->ports();
        if (c.hold_tftp_port) {
            held.emplace();
            ports.dante_tftp = held->port();
        }
        std::string catalog =
            c.sequential ? sequential_lab_catalog_text(ports) : lab_ns::lab_catalog_text(ports);
        if (c.dante_already_installed)
            replace_all(catalog, R"("version": "4.3.0")",
                        std::string(R"("version": ")") + lab_ns::LAB_DANTE_FACTORY_VERSION + "\"");
        if (c.cancel_in_the_dante_download)
            catalog = without_fpga_sha256(catalog);
        PrivateTemp temp;
        LabApp app(catalog);
        AppInstanceGuard guard(&app);
        std::string digests_before;
        std::string digests_after;
        bool pressed = false;
        const LabRun run = run_lab_update(
            app,
            [&](const GaugeSample& sample) {
                if (!c.cancel_in_the_dante_download || pressed ||
                    sample.step != "Updating: Dante module" ||
                    sample.detail.rfind("Downloading...", 0) != 0)
                    return;
                pressed = true;
                ASSERT_TRUE(bench->dante().wait_until_held(std::chrono::seconds(20)));
                press(app.m_wizard, wxID_CANCEL);
                bench->dante().release();
            },
            "row-ending-" + c.name, {},
            [&](wxWizard* wizard) {
                // Back after the run: the files were downloaded and checked.
                if (!wizard->FindWindow(wxID_BACKWARD)->IsEnabled())
                    return;
                press(wizard, wxID_BACKWARD);
                // The details opened, as the user opens them to see the files.
                wxCollapsiblePane* pane = app.versions().m_details_pane;
                pane->Expand();
                wxCollapsiblePaneEvent opened(pane, pane->GetId(), false);
                pane->GetEventHandler()->ProcessEvent(opened);
                wxYield();
                digests_after = app.versions().m_digest_text->GetLabel().utf8_string();
                save_screenshot(wizard, "row-ending-" + c.name + "-4-back", "e2e");
            },
            [&](wxWizard*) {
                digests_before = app.versions().m_digest_text->GetLabel().utf8_string();
                tick(app, c.ticks);
                return true;
            });
        ASSERT_TRUE(run.reached_programming);
        EXPECT_EQ(run.step, c.heading);
        EXPECT_EQ(run.summary, c.summary);
        EXPECT_EQ(pressed, c.cancel_in_the_dante_download);

        // Each line that ran ended as its component did: no phase of a
        // step that is over, a full gauge only for one that was programmed.
        const auto last = last_samples(run);
        for (const auto& component : kComponents) {
            SCOPED_TRACE(component);
            const auto expected = c.line_endings.find(component);
            const auto shown = last.find(component);
            if (expected == c.line_endings.end()) {
                EXPECT_EQ(shown, last.end()) << "a line for a component that never started";
                continue;
            }
            ASSERT_NE(shown, last.end());
            EXPECT_EQ(shown->second.step, expected->second);
            const bool updated = expected->second == component + ": updated";
            EXPECT_EQ(shown->second.value == 1000, updated) << shown->second.value;
            for (const char* phase :
                 {"Preparing...", "Checking...", "Downloading...", "Programming...", "Done"}) {
                EXPECT_EQ(shown->second.detail.find(phase), std::string::npos)
                    << shown->second.detail;
            }
            if (!updated && c.heading != kFailed) {
                EXPECT_EQ(shown->second.detail, "");
            }
        }

        // The text beside a gauge gives the gauge's figure; the phase's
        // own percent never stands beside it.
        static const std::regex in_all(R"re(, (\d+)% in all$)re");
        static const std::regex phase_percent(R"re(\d+% \()re");
        for (const auto& sample : run.samples) {
            std::smatch figure;
            if (std::regex_search(sample.detail, figure, in_all)) {
                EXPECT_EQ(std::stoi(figure[1]), sample.value / 10) << sample.detail;
            }
            EXPECT_FALSE(std::regex_search(sample.detail, phase_percent)) << sample.detail;
        }

        if (c.heading == kFailed) {
            // Why and what to do, on the page and in the Dante line, not
            // only in the message box.
            const std::string port = std::to_string(ports.dante_tftp);
            const std::string reason = "Cannot start the TFTP server on UDP port " + port + ": ";
            const std::string advice =
                "Another program (perhaps a TFTP server) uses this UDP port: close it, then run "
                "the update again.";
            const std::string detail = unwrapped(run.detail);
            EXPECT_EQ(detail.rfind("Dante module failed: " + reason, 0), 0u) << detail;
            EXPECT_NE(detail.find(advice), std::string::npos) << detail;
            const std::string line = unwrapped(last.at("Dante module").detail);
            EXPECT_EQ(line.rfind(reason, 0), 0u) << line;
            EXPECT_NE(line.find(advice), std::string::npos) << line;
            ASSERT_EQ(run.messages.size(), 1u);
            EXPECT_EQ(run.messages[0].title, "Update failed");
            EXPECT_TRUE(run.report_row_shown);
        }

        // Before the download the files are yet to be checked; after it
        // each says the digests that checked it, the catalog's own.
        if (c.cancel_in_the_dante_download) {
            EXPECT_EQ(digests_before,
                      "Will be checked by MD5 after the download: fpga-1.1.0.bin\nWill be checked "
                      "by SHA-256 and MD5 after the download: dante-4.3.0.dnt, stm32-1.1.0.bin");
            EXPECT_EQ(digests_after,
                      "Checked by MD5: fpga-1.1.0.bin\nChecked by SHA-256 and MD5: "
                      "dante-4.3.0.dnt, stm32-1.1.0.bin");
        } else {
            EXPECT_EQ(digests_before,
                      "Will be checked by SHA-256 and MD5 after the download: dante-4.3.0.dnt, "
                      "fpga-1.1.0.bin, stm32-1.1.0.bin");
        }
        if (c.heading == kFailed) {
            EXPECT_EQ(digests_after,
                      "Checked by SHA-256 and MD5: dante-4.3.0.dnt, fpga-1.1.0.bin, "
                      "stm32-1.1.0.bin");
        }
    }
}
