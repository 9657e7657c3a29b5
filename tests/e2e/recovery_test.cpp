// A controller update cut off halfway leaves a lab device that answers nothing
// on its command line. The wizard brings it back: the user ignores the failed
// identification, names the model through the model override and updates;
// afterwards the device identifies itself again, with the new version.
#include <gtest/gtest.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lab/korvan_lab/lab_catalog.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "wizard/model_override.h"
#include "wx_test_env.h"

using namespace korvan::test;
namespace lab_ns = korvan::lab;

namespace {

const char* const kUnidentified = "Unable to read device identification";

// What the versions page showed after discovery.
struct VersionsSeen {
    std::string model;
    std::string current;
    std::string stm32_fw;
};

VersionsSeen seen(LabApp& app) {
    return {
        app.versions().m_model_text->GetLabel().utf8_string(),
        app.versions().m_current_version_text->GetLabel().utf8_string(),
        app.session().device().value("stm32", nlohmann::json::object()).value("fw", std::string())};
}

}  // namespace

TEST(LabRecovery, ModelOverrideRecoversAnInterruptedControllerUpdate) {
    KORVAN_START_BENCH(bench, lab_ns::KorvanDeviceOptions{}, true, /*truthful=*/true);
    // The controller update was cut off halfway: the first half of the new
    // image is written, the rest erased.
    auto& stm32 = *bench->device().stm32;
    const auto image = read_bytes(lab_ns::lab_files_dir() / "stm32-1.1.0.bin");
    auto half_written = image;
    std::fill(half_written.begin() + static_cast<std::ptrdiff_t>(image.size() / 2),
              half_written.end(), 0xFF);
    stm32.program(stm32.flash_start(), half_written);
    PrivateTemp temp;

    {
        LabApp app(bench->catalog_text());
        AppInstanceGuard guard(&app);
        VersionsSeen before;
        const LabRun run = run_lab_update(
            app, {}, "recovery",
            [](const ShownMessage& message) {
                // Ignore: go on to the versions page with the unidentified device.
                return message.title == kUnidentified ? wxID_NO : wxID_OK;
            },
            {},
            [&](wxWizard*) {
                before = seen(app);
                wxTEST_DIALOG(
                    click(app.versions().m_override_button),
                    ExpectDialog<OverrideModelDialog>([&](OverrideModelDialog* d) {
                        EXPECT_TRUE(d->m_model_list->SetStringSelection(lab_ns::LAB_MODEL));
                        wxCommandEvent selected(wxEVT_LISTBOX);
                        d->OnItemSelected(selected);
                        for (auto& [key, field] : d->m_field_controls) {
                            field->SetValue("1");
                            d->m_values[key] = "1";
                        }
                        return wxID_OK;
                    }));
                EXPECT_EQ(app.versions().m_model_text->GetLabel().utf8_string(), lab_ns::LAB_MODEL);
                return true;
            });

        ASSERT_FALSE(run.messages.empty());
        EXPECT_EQ(run.messages[0].title, kUnidentified);
        EXPECT_EQ(before.model, "UNKNOWN");
        EXPECT_EQ(before.current, "UNKNOWN");
        EXPECT_EQ(run.step, "\u2705\uFE0F Update successful.") << run.detail;
        EXPECT_EQ(stm32.memory(stm32.flash_start(), image.size()), image);
    }

    // A fresh discovery: the device answers again and reports the new image.
    LabApp app(bench->catalog_text());
    AppInstanceGuard guard(&app);
    VersionsSeen after;
    const LabRun run = run_lab_update(app, {}, {}, {}, {}, [&](wxWizard*) {
        after = seen(app);
        return false;
    });
    EXPECT_TRUE(run.messages.empty()) << run.messages.front().title;
    EXPECT_EQ(after.model, lab_ns::LAB_MODEL);
    EXPECT_EQ(after.current, "1.1.0");
    EXPECT_EQ(after.stm32_fw, "1.1.0");
}
