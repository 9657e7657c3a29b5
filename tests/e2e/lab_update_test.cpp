// A whole update through the real wizard on the complete device lab: the
// greeting, discovery, the versions page, the downloads and the update run,
// ending with every image in the lab device that should hold it.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flash/spi/bit_reverse.h"
#include "lab/dante/dante_module.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "support/hermetic.h"
#include "test_app.h"
#include "wx_test_env.h"

using korvan::test::ExpectDialog;
using korvan::test::PrivateTemp;
namespace lab_ns = korvan::lab;

namespace {

class LabApp : public korvan::test::TestApp {
public:
    LabApp() : TestApp(lab_ns::lab_catalog_text()) {}
    using App::m_detail_text;
    using App::m_step_text;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void press(wxWizard* wizard, int id) {
    auto* button = wxDynamicCast(wizard->FindWindow(id), wxButton);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->IsEnabled());
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

}  // namespace

TEST(LabUpdate, WholeUpdateFromGreetingToSuccess) {
    KORVAN_REQUIRE_NETNS();
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    const lab_ns::LabDevice device = lab_ns::make_lab_device();
    lab::DanteModule::Settings settings;
    settings.port = lab_ns::LAB_DANTE_TELNET_PORT;
    settings.username = lab_ns::LAB_DANTE_USERNAME;
    settings.password = lab_ns::LAB_DANTE_PASSWORD;
    std::unique_ptr<lab::DanteModule> dante;
    try {
        dante = std::make_unique<lab::DanteModule>(settings);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the lab's Dante module cannot run here: " << e.what();
    }

    LabApp app;
    korvan::test::AppInstanceGuard guard(&app);
    wxTEST_DIALOG(
        app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
            korvan::test::save_screenshot(wizard, "e2e-1-greeting");
            press(wizard, wxID_FORWARD);  // discovery
            EXPECT_EQ(wizard->GetCurrentPage(), app.m_pages.at("versions"));
            korvan::test::save_screenshot(wizard, "e2e-2-versions");
            press(wizard, wxID_FORWARD);  // downloads, then the run is queued
            EXPECT_EQ(wizard->GetCurrentPage(), app.m_pages.at("programming"));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (app.m_step_text->GetLabel().find("Update successful") == wxString::npos &&
                   app.m_detail_text->GetLabel().find("Update failed") == wxString::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                wxYield();
                wxMilliSleep(20);
            }
            korvan::test::save_screenshot(wizard, "e2e-3-programming-done");
            EXPECT_EQ(app.m_step_text->GetLabel().utf8_string(), "\u2705\uFE0F Update successful.");
            EXPECT_EQ(app.m_detail_text->GetLabel().utf8_string(),
                      "Firmware was updated from 1.0.0 to 1.1.0 (latest).");
            EXPECT_EQ(app.m_gauge->GetValue(), 1000);
            EXPECT_FALSE(wizard->FindWindow(wxID_BACKWARD)->IsEnabled());
            return wxID_CANCEL;
        }));

    const auto files = lab_ns::lab_files_dir();
    // The FPGA flasher writes every byte bit-reversed.
    auto fpga = read_bytes(files / "fpga-1.1.0.bin");
    for (auto& byte : fpga)
        byte = spi_flash::reverse_bits(byte);
    EXPECT_EQ(device.spi_flash->read(0, fpga.size()), fpga);
    const auto stm32 = read_bytes(files / "stm32-1.1.0.bin");
    EXPECT_EQ(device.stm32->memory(device.stm32->flash_start(), stm32.size()), stm32);
    EXPECT_EQ(read_bytes(dante->received_image()), read_bytes(files / "dante-4.3.0.dnt"));
}
