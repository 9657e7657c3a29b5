// The update run's endings for entries it cannot program, run on the
// programming page by calling the handler as the queued run event does.
#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "d2xx/d2xx.h"
#include "lab/device/korvan_device.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "test_app.h"
#include "wizard/programming_page.h"
#include "wx_test_env.h"

using korvan::test::ExpectDialog;
using korvan::test::PrivateTemp;
using nlohmann::json;

namespace {

// Gives the tests the handler's file count and a direct reference to the programming page. The
// reference comes from an unchecked pointer, so show_programming_page() has to run before
// programming() is used.
class RunApp : public korvan::test::TestApp {
public:
    RunApp() : TestApp("{}") {}
    using App::m_file_count;
    ProgrammingPage& programming() { return *programming_page(); }
};

// A complete, selected entry whose image path does not exist. Each test erases or overrides single
// keys, so the ending it checks hangs on that change. The description comes back as the prefix of
// the detail text, as in "FPGA failed: ...".
json entry(const std::string& connection) {
    return {{"update", true},
            {"local_path", "/nonexistent/image.bin"},
            {"description", "FPGA"},
            {"connection", connection},
            {"method", "fpgaflasher"}};
}

// The lab's wizard pages, on the programming page, as when the run is queued.
void show_programming_page(RunApp& app) {
    app.MakeWizard();
    // The last two arguments make the parser throw on malformed text and skip comments in the
    // catalog.
    const json catalog = json::parse(korvan::lab::lab_catalog_text({}), nullptr, true, true);
    app.UpdateWizardPages(catalog.at("pages"));
    app.m_wizard->Show();
    app.m_wizard->ShowPage(app.m_pages.at("programming"));
}

}  // namespace

TEST(UpdateRunEndings, EntriesThatCannotBeProgrammedEndInTheFailurePath) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    RunApp app;
    korvan::test::AppInstanceGuard guard(&app);
    show_programming_page(app);
    // The baseline for the check in the loop, where a failed run has turned the exit code into 1.
    EXPECT_EQ(app.ExitCode(), 0);  // no update ran: a plain quit

    // The only connection offered is "uart-cli", so an entry that asks for "uart-fpgaflash" has
    // nothing to match.
    const json connections = json::array({{{"id", "uart-cli"}, {"params", json::object()}}});
    json no_update = entry("uart-cli");
    no_update.erase("update");
    json no_path = entry("uart-cli");
    no_path.erase("local_path");
    json no_connection = entry("uart-cli");
    no_connection.erase("connection");
    // A device state to run with, and a piece of text the failure dialog must contain. For a
    // missing key that piece is the key's own name.
    struct Case {
        json device;
        std::string message_part;
    };
    // In order: a connection id that is not in the list, then entries lacking "update",
    // "local_path" and "connection", and last a device with no "install" section at all.
    const Case cases[] = {
        {{{"connections", connections},
          {"install", {{"components", {{"fpga", json::array({entry("uart-fpgaflash")})}}}}}},
         "No device connection found for uart-fpgaflash"},
        {{{"connections", connections},
          {"install", {{"components", {{"fpga", json::array({no_update})}}}}}},
         "update"},
        {{{"connections", connections},
          {"install", {{"components", {{"fpga", json::array({no_path})}}}}}},
         "local_path"},
        {{{"connections", connections},
          {"install", {{"components", {{"fpga", json::array({no_connection})}}}}}},
         "connection"},
        {{{"connections", connections}}, "install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.dump());
        // Device and file count are both set anew for each case, so no case depends on what the
        // previous run left behind.
        app.session().state().device = c.device;
        app.m_file_count = 1;
        wxCommandEvent run(EVT_RUN);
        // The handler runs synchronously inside the macro, which answers the modal dialog through
        // the lambda and fails the test if that dialog never appears. The checks below therefore
        // see the page after the run has ended.
        wxTEST_DIALOG(
            app.OnFlashAll(run), ExpectDialog<wxMessageDialog>([&](wxMessageDialog* d) {
                EXPECT_EQ(d->GetTitle(), "Update failed");
                EXPECT_NE(d->GetMessage().utf8_string().find(c.message_part), std::string::npos)
                    << d->GetMessage().utf8_string();
                return wxID_OK;
            }));
        EXPECT_EQ(app.programming().m_step_text->GetLabel().utf8_string(),
                  "\u274C\uFE0F Update failed.");
        // After a failure the user must be able to move both ways through the wizard, and no
        // result text may be showing.
        EXPECT_TRUE(app.m_wizard->FindWindow(wxID_FORWARD)->IsEnabled());
        EXPECT_TRUE(app.m_wizard->FindWindow(wxID_BACKWARD)->IsEnabled());
        EXPECT_FALSE(app.programming().m_result_text->IsShown());
        EXPECT_EQ(app.ExitCode(), 1);
    }
    // The entry without a connection shows what was being updated.
    app.session().state().device = cases[0].device;
    // The loop ended on the case without "install", so the first case is run again to put its own
    // text into the detail label.
    wxCommandEvent run(EVT_RUN);
    wxTEST_DIALOG(app.OnFlashAll(run),
                  ExpectDialog<wxMessageDialog>([](wxMessageDialog*) { return wxID_OK; }));
    wxString detail = app.programming().m_detail_text->GetLabel();
    // The label may be broken into lines to fit the page. Turning the breaks into spaces keeps the
    // comparison independent of where they fall.
    detail.Replace("\n", " ");
    EXPECT_EQ(detail.utf8_string(), "FPGA failed: No device connection found for uart-fpgaflash");

    // Nothing selected: no flasher is built and the page reports a cancel.
    json unselected = entry("uart-cli");
    // A key that is present but false differs from the missing key above: false means not selected
    // and ends as a cancel without a dialog, while a missing key is a failure.
    unselected["update"] = false;
    app.session().state().device = {
        {"connections", connections},
        {"install", {{"components", {{"fpga", json::array({unselected})}}}}}};
    KORVAN_EXPECT_NO_DIALOG(app.OnFlashAll(run));
    EXPECT_EQ(app.programming().m_step_text->GetLabel().utf8_string(),
              "\u26A0\uFE0F Update cancelled.");
    EXPECT_FALSE(app.session().holds_flasher());
}

// The FPGA's interface held by another program: the run says so and what to
// do, not that the device cannot be found.
TEST(UpdateRunEndings, BusyInterfaceSaysWhoHoldsItAndWhatToDo) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    RunApp app;
    korvan::test::AppInstanceGuard guard(&app);
    show_programming_page(app);

    korvan::lab::KorvanDevice device;
    const std::filesystem::path image = temp.dir() / "fpga.bin";
    // The temporary stream is destroyed at the end of the statement, so the 4096 bytes are written
    // and the file closed before the run reads it.
    std::ofstream(image, std::ios::binary) << std::string(4096, '\x5A');
    json fpga = entry("uart-fpgaflash");
    fpga["local_path"] = image.string();
    // The connection points at the same interface the test opens below, so the run collides with
    // that handle. The image exists and the entry is complete, which leaves the held interface as
    // the reason to fail.
    app.session().state().device = {
        {"connections", json::array({{{"id", "uart-fpgaflash"},
                                      {"params",
                                       {{"vid", "0x0403"},
                                        {"pid", "0x6010"},
                                        {"interface", "2"},
                                        {"location", device.location_key('B')}}}}})},
        {"install", {{"components", {{"fpga", json::array({fpga})}}}}}};
    app.m_file_count = 1;

    FT_HANDLE held = nullptr;
    const uintptr_t location = device.flash_interface().layout().location_id;
    // With FT_OPEN_BY_LOCATION the pointer argument carries the location id itself, not an
    // address, hence the cast through uintptr_t. The open must succeed, or the interface would be
    // free and the run would have nothing to collide with.
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &held), FT_OK);
    wxCommandEvent run(EVT_RUN);
    wxTEST_DIALOG(app.OnFlashAll(run), ExpectDialog<wxMessageDialog>([](wxMessageDialog* d) {
                      EXPECT_EQ(d->GetTitle(), "Update failed");
                      EXPECT_EQ(d->GetMessage().utf8_string(),
                                "Another program is using the device (interface B): close it "
                                "and try again.");
                      return wxID_OK;
                  }));
    // Closed only after the handler has returned, since the handle has to stay open for the whole
    // run.
    FT_Close(held);
    EXPECT_EQ(app.programming().m_step_text->GetLabel().utf8_string(),
              "\u274C\uFE0F Update failed.");
    EXPECT_EQ(device.flash_interface().state().bytes_written, 0u) << "nothing reached the flash";
}

TEST(UpdateRunEndings, UserLocaleTheLibraryCannotBuildStillUpdates) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    RunApp app;
    korvan::test::AppInstanceGuard guard(&app);
    show_programming_page(app);

    // The dummy flasher (an unknown method) programs nothing but reports
    // byte counts, which the user's locale would group.
    json dummy = entry("uart-cli");
    dummy["method"] = "dummyflasher";
    // Equal to the "fw" value that the identify callback below returns for "fpga", so the version
    // read back after the run agrees with the entry.
    dummy["version"] = "1.1.0";
    app.session().state().device = {
        {"connections", json::array({{{"id", "uart-cli"}, {"params", json::object()}}})},
        {"install", {{"components", {{"fpga", json::array({dummy})}}}}}};
    // No device is plugged in: read back, it is one that reports the version.
    app.session().set_identify([](const json&) {
        return json{{"model", "Korvan Lab KL-1"}, {"fpga", {{"fw", "1.1.0"}}}};
    });
    app.m_file_count = 1;
    const char* old = std::getenv("LC_ALL");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards the old pointer
    // serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    // Names a locale that does not exist, for which constructing a std::locale throws. It must be
    // in place before the handler runs.
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    wxCommandEvent run(EVT_RUN);
    KORVAN_EXPECT_NO_DIALOG(app.OnFlashAll(run));
    // Restored before the checks so that later tests in this process see the original environment.
    // A variable that was unset is removed again, not set to an empty value.
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
    EXPECT_EQ(app.programming().m_step_text->GetLabel().utf8_string(),
              "\u2705\uFE0F Update successful.");
    EXPECT_FALSE(app.session().holds_flasher());
}
