// Discovery's dialogs with the lab's Korvan device on the virtual FTDI
// backend, the versions page, the model override and the page transitions.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "d2xx/d2xx.h"
#include "discovery/discovery.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/dante/module_announcer.h"
#include "lab/device/korvan_device.h"
#include "support/hermetic.h"
#include "support/log_capture.h"
#include "test_app.h"
#include "transfer/curl_client.h"
#include "update/module_pairing.h"
#include "wizard/model_override.h"
#include "wizard/versions_page.h"
#include "wx_test_env.h"

namespace {

// Drives the wizard's discovery, versions page and page transitions against simulated devices,
// with scripted answers in place of a user. A fixture loads a small catalog and builds the pages;
// a test then creates a lab device, runs discovery or calls a page handler, and names the dialogs
// it expects in the order they open. Results are read from the session state that the app and its
// pages share, which the versions tests also fill directly, without a search. The lab device must
// exist before the search that is to find it.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t times = 0;
    // The search resumes one character after the last match, so overlapping matches count too: aa
    // occurs twice in aaa.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++times;
    return times;
}

using korvan::lab::CliVariant;
using korvan::lab::KorvanDevice;
using korvan::lab::KorvanDeviceOptions;
using korvan::test::ExpectDialog;
using korvan::test::PrivateTemp;
using json = nlohmann::json;

// Opens up the session state and the versions page to the tests. Both come back by reference, so
// what a test writes is what the app works with next.
class UiApp : public korvan::test::TestApp {
public:
    using TestApp::TestApp;
    korvan::update::SessionState& state() { return session().state(); }
    ::VersionsPage& page() { return *versions_page(); }
};

// Builds one firmware package whose files differ by index. Part 1 is the one sent over
// telnet-danteflash, the rest go over uart-cli, so a package needs three files or two before the
// Dante connection matters to it. Each file asks for an fpga revision of at least 1, which the
// override test undercuts with 0.
json package(const std::string& version, int files = 1) {
    json list = json::array();
    for (int i = 0; i < files; ++i)
        list.push_back({{"file", "file:///fw/part" + std::to_string(i) + "-" + version + ".bin"},
                        {"md5", std::string(32, '0')},
                        {"version", version},
                        {"description", "Part " + std::to_string(i)},
                        {"connection", i == 1 ? "telnet-danteflash" : "uart-cli"},
                        {"hw_constraint", {{"fpga", {{"min", 1}}}}}});
    return {{"components", {{"fpga", list}}}};
}

// Two models with different needs: korvan-a16 requires the USB and the Dante connection and has
// versions 1.0 (one file) and 2.0 (three files), while korvan-b8 requires USB alone and has just
// 1.0. Tests pick a16 when they want a missing connection and b8 when they want a search without
// questions.
json test_catalog() {
    const json usb = {{"id", "uart-*"},
                      {"description", "USB"},
                      {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"timeout", "300"}}},
                      {"hint", "Looking for USB devices..."}};
    const json cli = {{"id", "uart-cli"}, {"description", "USB"}};
    const json dante = {{"id", "telnet-danteflash"},
                        {"description", "Dante"},
                        {"params",
                         {{"hostname", "$HOSTNAME"},
                          {"port", 23},
                          {"tftp_port", 0},
                          {"username", "root"},
                          {"password", ""},
                          {"timeout", 1000}}}};
    return {
        {"toolname", "Test"},
        {"pages",
         {{{"id", "greeting"}, {"type", "html"}, {"title", "Greeting"}, {"text", {"<p>Hi</p>"}}},
          {{"id", "versions"},
           {"type", "versions"},
           {"title", "Step 2 of 3: Select firmware package"}},
          {{"id", "programming"}, {"type", "programming"}, {"title", "Programming"}}}},
        {"autoconnect", {usb}},
        {"devices",
         {{"korvan-a16",
           {{"connections", {cli, dante}},
            {"firmware", {{"1.0", package("1.0")}, {"2.0", package("2.0", 3)}}}}},
          {"korvan-b8", {{"connections", {cli}}, {"firmware", {{"1.0", package("1.0")}}}}}}}};
}

// The device reports fpga revision 1, which meets the minimum in the packages. The base location
// has to differ between two devices that are plugged in together, hence the parameter.
KorvanDeviceOptions device(const std::string& model, uint32_t base = 0x2100) {
    KorvanDeviceOptions options;
    options.cli.id_record = {{"model", model}, {"fpga", {{"hw", "1"}, {"fw", "1.5"}}}};
    options.base_location = base;
    return options;
}

// Expects a message box with this title and closes it with the given reply. The lambda copies the
// parameters because it runs when the dialog opens, long after this function has returned.
ExpectDialog<wxMessageDialog> answer(const std::string& title, int reply,
                                     const std::string& message_part = {}) {
    return ExpectDialog<wxMessageDialog>([=](wxMessageDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle().utf8_string(), title);
        // An empty part means the caller does not care about the message; the title is checked in
        // either case.
        if (!message_part.empty()) {
            EXPECT_NE(dialog->GetMessage().utf8_string().find(message_part), std::string::npos)
                << dialog->GetMessage();
        }
        return reply;
    });
}

// Member order matters: members are destroyed in reverse, so the guard goes before the app it
// points to, and the app before the temporary folder. The guard is held by pointer because it is
// created in SetUp, once the wizard and its pages exist.
class DiscoveryUi : public ::testing::Test {
protected:
    void SetUp() override {
        KORVAN_REQUIRE_TOOLKIT();
        m_app.MakeWizard();
        // The catalog has to be loaded before the next line, which builds the wizard's pages from
        // the repository's content.
        m_app.session().repo().load(std::make_shared<CurlClient>(), test_catalog(), 2, true);
        m_app.UpdateWizardPages(m_app.session().repo()()["pages"]);
        m_guard = std::make_unique<korvan::test::AppInstanceGuard>(&m_app);
    }
    // Looked up by its standard id on each call. The tests use it both to read the button's state
    // and to send it clicks.
    wxWindow* next() { return m_app.m_wizard->FindWindow(wxID_FORWARD); }

    PrivateTemp m_temp;
    UiApp m_app{"{}"};
    std::unique_ptr<korvan::test::AppInstanceGuard> m_guard;
};

TEST_F(DiscoveryUi, OneDeviceWithAllConnectionsNeedsNoDialog) {
    KorvanDevice lab(device("korvan-b8"));
    // Starts as the opposite of the expected result, here and in the tests below, so a search that
    // never assigned it would fail the check.
    bool found = false;
    KORVAN_EXPECT_NO_DIALOG(found = m_app.RunDiscovery());
    EXPECT_TRUE(found);
    EXPECT_EQ(m_app.state().device["model"], "korvan-b8");
    EXPECT_EQ(connection_status(m_app.state().device["connections"], "uart-cli"), "ok");
    EXPECT_TRUE(m_app.state().packages.contains("1.0"));
}

// In this dialog Yes stands for Retry, No for Ignore and Cancel for giving up. The lab device
// answers on USB alone, so the Dante connection that korvan-a16 requires stays missing however
// often the search runs.
TEST_F(DiscoveryUi, MissingConnectionRetryIgnoreCancel) {
    KorvanDevice lab(device("korvan-a16"));
    bool found = true;
    // Retry runs the whole discovery again; Cancel then gives up.
    wxTEST_DIALOG(found = m_app.RunDiscovery(),
                  answer("Missing connections", wxID_YES,
                         "Not all required device connections are established.\nPlease check "
                         "and retry:\n- Dante"),
                  answer("Missing connections", wxID_CANCEL));
    EXPECT_FALSE(found);
    // Ignore marks the failed connection and goes on.
    wxTEST_DIALOG(found = m_app.RunDiscovery(), answer("Missing connections", wxID_NO));
    EXPECT_TRUE(found);
    // The ignored connection keeps its entry with a status of its own, which the versions page
    // later uses to leave the matching file unticked.
    EXPECT_EQ(connection_status(m_app.state().device["connections"], "telnet-danteflash"),
              "ignored");
    EXPECT_EQ(connection_status(m_app.state().device["connections"], "uart-cli"), "ok");
    EXPECT_TRUE(m_app.state().packages.contains("2.0"));
}

// A device that is present but does not answer gives a different question from no device at all.
// Yes repeats the search, and since the device stays silent the same question comes back for
// Cancel.
TEST_F(DiscoveryUi, SilentDeviceAsksAboutTheIdentification) {
    KorvanDeviceOptions options = device("korvan-a16");
    options.cli.variant = CliVariant::silent;
    KorvanDevice lab(options);
    const std::string title = "Unable to read device identification";
    bool found = true;
    wxTEST_DIALOG(found = m_app.RunDiscovery(),
                  answer(title, wxID_YES, "Make sure the device is switched on."),
                  answer(title, wxID_CANCEL));
    EXPECT_FALSE(found);
    wxTEST_DIALOG(found = m_app.RunDiscovery(), answer(title, wxID_NO));
    EXPECT_TRUE(found);
    // Going on without an identification leaves no model to match, so no packages are stored,
    // although the search itself reports success.
    EXPECT_TRUE(m_app.state().packages.is_null());
}

// An interface held by another program, or a device node that is not the
// user's: the wizard says so and what to do, instead of asking about an
// identification; Retry finds the device once the reason is gone.
TEST_F(DiscoveryUi, DeviceThatCannotBeOpenedSaysWhyAndRetryGoesOn) {
    KorvanDevice lab(device("korvan-b8"));
    const std::string title = "Device not accessible";
    bool found = true;
    {
        FT_HANDLE held = nullptr;
        // With FT_OPEN_BY_LOCATION the location number itself is passed in the pointer argument;
        // it is not the address of anything.
        const uintptr_t location = lab.uart_interface().layout().location_id;
        ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &held), FT_OK);
        wxTEST_DIALOG(found = m_app.RunDiscovery(),
                      answer(title, wxID_CANCEL,
                             "Another program is using the device (interface A): close it and "
                             "try again."));
        EXPECT_FALSE(found);
        // Released before the second half, which tests another reason for the refusal and needs
        // the search after Retry to succeed.
        FT_Close(held);
    }
    d2xx_virtual::Faults faults;
    faults.no_access = true;
    lab.flash_interface().set_faults(faults);
    wxTEST_DIALOG(found = m_app.RunDiscovery(),
                  ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetTitle().utf8_string(), title);
                      const std::string text = dialog->GetMessage().utf8_string();
                      // The first and the last position agree when the phrase is not repeated,
                      // even though the device has more than one interface that could bring up the
                      // advice.
                      EXPECT_EQ(text.find("udevadm control --reload-rules"),
                                text.rfind("udevadm control --reload-rules"))
                          << "the advice once:\n"
                          << text;
                      EXPECT_NE(text.find("60-korvan-ftdi.rules"), std::string::npos) << text;
                      // Cleared before the reply is returned, so the search that Retry starts
                      // already finds the interface open to it.
                      lab.flash_interface().set_faults({});  // the user installs the rule
                      return wxID_YES;                       // Retry
                  }));
    EXPECT_TRUE(found);
    EXPECT_EQ(m_app.state().device["model"], "korvan-b8");
}

TEST_F(DiscoveryUi, CancelInTheProgressDialogEndsTheSearch) {
    KorvanDeviceOptions options = device("korvan-a16");
    options.cli.variant = CliVariant::silent;  // its probe waits for the timeout
    KorvanDevice lab(options);
    // Set up before the search because RunDiscovery does not return until the search is over; the
    // cancelling has to happen from within it.
    korvan::test::ProgressDialogCanceller user("Searching devices", [](wxProgressDialog* dialog) {
        korvan::test::save_screenshot(dialog, "discovery-progress");
        return true;
    });
    bool found = true;
    // No question about the silent device follows: the user has given up.
    KORVAN_EXPECT_NO_DIALOG(found = m_app.RunDiscovery());
    // A false result could also come from a search that failed by itself, so this confirms that
    // Cancel was really pressed.
    EXPECT_TRUE(user.pressed());
    EXPECT_FALSE(found);
}

// The search after "No device found" and Retry is the same search: Next and
// Back are disabled while it runs, and a Next that still arrives starts no
// second one.
TEST_F(DiscoveryUi, NextDuringTheSearchStartsNoSecondSearch) {
    // Real button events drive this test, so the app's handler must be bound to the wizard; other
    // tests call that handler directly.
    m_app.m_wizard->Bind(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, &App::OnWizardBeforePageChanged,
                         static_cast<App*>(&m_app));
    std::unique_ptr<KorvanDevice> lab;  // plugged in before the Retry
    korvan::test::LogCapture log;
    // The defaults are values that the checks at the end reject, so fields left untouched cannot
    // pass for a good result.
    struct During {
        bool seen = false;
        bool next_enabled = true;
        bool back_enabled = true;
        int searches_shown = 0;
    } during;
    auto searches_shown = [] {
        int shown = 0;
        for (wxWindow* window : wxTopLevelWindows) {
            // dynamic_cast: wxDynamicCast casts down before it checks the type,
            // which is undefined for every other kind of window.
            auto* dialog = dynamic_cast<wxProgressDialog*>(window);
            // Adds 1 for a match and 0 otherwise. The null test comes first, so windows of other
            // types are skipped without being dereferenced.
            shown += dialog && dialog->IsShown() && dialog->GetTitle() == "Searching devices";
        }
        return shown;
    };
    wxTimer user;
    // The timer acts as a user who clicks while the search has control: its handler runs whenever
    // the search lets events through.
    user.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // Acts once, and not during the first search: lab is still empty then, and is filled when
        // the user answers No device found.
        if (during.seen || !lab || searches_shown() == 0)
            return;
        // Set before the click is sent, so a timer event handled during that click does not send
        // another.
        during.seen = true;
        during.next_enabled = next()->IsEnabled();
        during.back_enabled = m_app.m_wizard->FindWindow(wxID_BACKWARD)->IsEnabled();
        // A click that arrives all the same (a queued one, a shortcut).
        wxCommandEvent click(wxEVT_BUTTON, wxID_FORWARD);
        click.SetEventObject(next());
        // Handing the event straight to the handler gets past the disabled button, which a real
        // click would not.
        next()->GetEventHandler()->ProcessEvent(click);
        during.searches_shown = searches_shown();
    });
    user.Start(20);
    wxWizardPage* greeting = m_app.m_pages.at("greeting");
    // The dialogs nest: the wizard opens first, and the press inside its callback starts the
    // search that opens the two message boxes. They are answered in the order listed, and then the
    // callback closes the wizard.
    wxTEST_DIALOG(m_app.m_wizard->RunWizard(greeting),
                  ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                      wizard->Show();
                      wxCommandEvent press(wxEVT_BUTTON, wxID_FORWARD);
                      press.SetEventObject(next());
                      next()->GetEventHandler()->ProcessEvent(press);
                      // Discovery ended with Cancel, so the page change was refused. Next has to
                      // work again, or the user could not start another attempt.
                      EXPECT_EQ(wizard->GetCurrentPage(), greeting);
                      EXPECT_TRUE(next()->IsEnabled());
                      return wxID_CANCEL;
                  }),
                  ExpectDialog<wxMessageDialog>([&](wxMessageDialog* dialog) {
                      EXPECT_EQ(dialog->GetTitle(), "No device found");
                      KorvanDeviceOptions options = device("korvan-b8");
                      // A silent device keeps the search busy until its timeout, which gives the
                      // 20 ms timer time to strike in the middle.
                      options.cli.variant = CliVariant::silent;  // the search lasts its timeout
                      lab = std::make_unique<KorvanDevice>(options);
                      return wxID_OK;  // Retry
                  }),
                  answer("Unable to read device identification", wxID_CANCEL));
    user.Stop();
    // Without this the checks below would judge the defaults and report a misleading reason.
    ASSERT_TRUE(during.seen) << "the search after Retry was not seen";
    EXPECT_FALSE(during.next_enabled);
    EXPECT_FALSE(during.back_enabled);
    EXPECT_EQ(during.searches_shown, 1);
    const std::string text = log.text();
    // Once in total, although two rounds were searched: Retry goes on inside the same discovery,
    // and the extra click is turned away with the message counted next.
    EXPECT_EQ(count_of(text, "discovery started"), 1u) << text;
    EXPECT_EQ(count_of(text, "a search is already running"), 1u) << text;
}

// Here OK stands for Retry, unlike the dialogs about connections and identification, where Yes
// does. The second dialog appears because nothing was plugged in between.
TEST_F(DiscoveryUi, NothingFoundRetriesUntilCancel) {
    bool found = true;
    wxTEST_DIALOG(found = m_app.RunDiscovery(),
                  answer("No device found", wxID_OK,
                         "Please make sure the device is connected and powered on."),
                  answer("No device found", wxID_CANCEL));
    EXPECT_FALSE(found);
}

TEST_F(DiscoveryUi, TwoModelsAreChosenFrom) {
    KorvanDevice a16(device("korvan-a16", 0x2100));
    KorvanDevice b8(device("korvan-b8", 0x3100));
    bool found = true;
    auto choose = [&](int reply) {
        return ExpectDialog<wxSingleChoiceDialog>([=](wxSingleChoiceDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Multiple devices found");
            // Entry 1 is korvan-b8. It is selected before Cancel as well, so the first run shows
            // that the reply decides and not the selection.
            dialog->SetSelection(1);
            korvan::test::save_screenshot(dialog, "discovery-choice");
            return reply;
        });
    };
    wxTEST_DIALOG(found = m_app.RunDiscovery(), choose(wxID_CANCEL));
    EXPECT_FALSE(found);
    wxTEST_DIALOG(found = m_app.RunDiscovery(), choose(wxID_OK));
    EXPECT_TRUE(found);
    EXPECT_EQ(m_app.state().device["model"], "korvan-b8");
}

TEST_F(DiscoveryUi, SameConnectionTwiceIsRefused) {
    // Listing the same search twice makes one device turn up twice on the same connection. The
    // change stays in this test, since the fixture builds a new app for each.
    m_app.session().repo()()["autoconnect"].push_back(m_app.session().repo()()["autoconnect"][0]);
    KorvanDevice lab(device("korvan-b8"));
    bool found = true;
    wxTEST_DIALOG(found = m_app.RunDiscovery(),
                  answer("Multiple devices found", wxID_OK,
                         "Please make sure only a single device of one type is connected."));
    EXPECT_FALSE(found);
}

// One USB device of a model beside two network modules of that model: which
// module is its is not known until the user gives a rack file from the
// window. A malformed file is named and the question comes again; a good one
// pairs the device with its module, whose host the device is then reached at.
TEST_F(DiscoveryUi, SeveralModulesAskForARackFileThatPairsTheDevice) {
    KORVAN_REQUIRE_NETNS();
    // The process id in the service name keeps modules announced by another test process out of
    // this search.
    const std::string service = "_kw-" + std::to_string(::getpid()) + "._udp.local";
    const json net = {{"id", "net-discovery"},
                      {"description", "Network"},
                      {"type", "mdns"},
                      {"params",
                       {{"SRV", service},
                        {"TXT", {{"mf", "Korvan"}}},
                        {"timeout", "300"},
                        {"max_timeout", "300"}}}};
    // The search entry accepts any module with the right mf text, while the model's own
    // requirement also demands model=R4. Both modules announce both texts, so neither can be ruled
    // out by them.
    json required = net;
    required["params"]["TXT"]["model"] = "R4";
    json& catalog = m_app.session().repo()();
    catalog["autoconnect"].push_back(net);
    catalog["devices"]["korvan-r4"] = {
        {"connections", {{{"id", "uart-cli"}, {"description", "USB"}}, required}},
        {"firmware", {{"1.0", package("1.0")}}}};
    const int port = korvan::test::free_tcp_port();
    // The modules share a port and differ in name and address, so the address in use at the end
    // tells which one was chosen.
    lab::ModuleAnnouncer modules(
        service, {{"korvan-r4-1.local", "127.0.0.2", port, {"mf=Korvan", "model=R4"}},
                  {"korvan-r4-2.local", "127.0.0.3", port, {"mf=Korvan", "model=R4"}}});
    KorvanDeviceOptions options = device("korvan-r4");
    options.serial = "FT5RACK1";
    KorvanDevice lab(options);

    // The serial is a number where text is required, which gives an error naming the file, the
    // device and the field.
    const auto bad = m_temp.dir().write("bad-rack.json", "{\"devices\": [{\"serial\": 7}]}");
    // Pairs the lab device's serial with the second module, so that taking the first one found
    // would not pass.
    const auto good = m_temp.dir().write(
        "rack.json", R"({"devices": [{"serial": "FT5RACK1", "module": "korvan-r4-2.local"}]})");
    auto offer = [](int reply) {
        return ExpectDialog<wxMessageDialog>([=](wxMessageDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Multiple devices found");
            EXPECT_NE(dialog->GetMessage().find("network modules"), wxString::npos)
                << dialog->GetMessage();
            wxString label = dialog->GetOKLabel();  // GTK writes the mnemonic with "_"
            label.Replace("_", "&");
            EXPECT_EQ(label, "Open &rack file...");
            return reply;
        });
    };

    // The toolkit's file chooser takes a path it is given only once it has
    // looked at the folder.
    auto pick = [](const std::filesystem::path& file) {
        return ExpectDialog<wxFileDialog>([=](wxFileDialog* dialog) {
            const wxString path = file.string();
            // Tries again for up to 1000 rounds with a pause of 10 ms, about ten seconds, and lets
            // the toolkit handle events in each round so that the chooser can finish loading the
            // folder.
            for (int i = 0; i < 1000 && dialog->GetPath() != path; ++i) {
                dialog->SetPath(path);
                wxYield();
                ::usleep(10000);
            }
            EXPECT_EQ(dialog->GetPath(), path);
            return wxID_OK;
        });
    };

    bool found = true;
    wxTEST_DIALOG(found = m_app.RunDiscovery(), offer(wxID_CANCEL));
    EXPECT_FALSE(found);
    // Declining the offer must leave no pairs behind, or the next search would pair the device
    // without asking.
    EXPECT_TRUE(m_app.session().rack().empty());

    // The whole conversation in order: offer, bad file, error, the same offer again, good file. No
    // further dialog is expected after that.
    wxTEST_DIALOG(found = m_app.RunDiscovery(), offer(wxID_OK), pick(bad),
                  answer("Rack file not usable", wxID_OK,
                         bad.string() + ": device 1: \"serial\" must be a non-empty text"),
                  offer(wxID_OK), pick(good));
    // The checks below read fields that exist once a device has been chosen, so the test stops
    // here otherwise.
    ASSERT_TRUE(found);
    const json& chosen = m_app.state().device;
    EXPECT_EQ(chosen["model"], "korvan-r4");
    // Records how the module was found, and shows that the pair came from the rack file.
    EXPECT_EQ(korvan::update::pairing_of(chosen), "rack");
    EXPECT_EQ(korvan::update::module_host_key(korvan::update::paired_host(chosen)),
              "korvan-r4-2.local");
    EXPECT_EQ(m_app.session().variables().at("$HOSTNAME"), "127.0.0.3");
    EXPECT_EQ(connection_status(chosen["connections"], "net-discovery"), "ok");
}

// The versions page for a detected korvan-a16 reporting fpga firmware `current`.
class VersionsPageUi : public DiscoveryUi {
protected:
    // Puts the state in place as a search would leave it, without running one. The order counts:
    // packages are matched from the device, and the page is updated last because it shows what the
    // state holds by then.
    void show(const std::string& current, const std::string& selected) {
        m_app.state().device = {{"model", "korvan-a16"},
                                {"fpga", {{"hw", "1"}, {"fw", current}}},
                                {"connections", {{{"id", "uart-cli"}, {"status", "ok"}}}}};
        // A copy of its own, so a test can change the device in use and what was detected
        // independently, as the blank device test does.
        m_app.state().detected = m_app.state().device;
        m_app.state().packages =
            m_app.session().repo().GetMatchingFirmwarePackages(m_app.state().device);
        m_app.state().selected = selected;
        m_app.page().UpdateVersionsDialog();
    }
    std::wstring status() { return m_app.page().m_status_text->GetLabel().ToStdWstring(); }
    void snap(const std::string& name) {
        if (m_app.m_wizard->GetCurrentPage() != m_app.m_pages.at("versions"))
            m_app.m_wizard->ShowPage(m_app.m_pages.at("versions"));
        m_app.m_wizard->Fit();
        korvan::test::save_screenshot(m_app.m_wizard, name);
    }
};

TEST_F(VersionsPageUi, StatusLines) {
    struct Row {
        const char* current;
        const char* selected;
        const wchar_t* status;
        bool warns;
    };
    // The current version need not be in the catalog: 0.9 and 3.0 are not, and are merely compared
    // with the chosen one. Matching packages goes by model and revision, which are the same in
    // each row.
    const Row rows[] = {
        {"0.9", "1.0", L"\u2139\uFE0F A newer firmware will be installed", false},
        {"1.0", "1.0", L"\u2705\uFE0F Selected firmware already installed", true},
        {"2.0", "2.0", L"\u2705\uFE0F Latest firmware already installed", true},
        {"3.0", "2.0", L"\u26A0\uFE0F Downgrading: An older version will be installed", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.current);
        show(row.current, row.selected);
        EXPECT_EQ(status(), row.status);
        // A row that warns must have a warning text, and one that does not must have none; the
        // text is what makes the wizard ask before the update.
        EXPECT_EQ(m_app.page().UpdateWarning().empty(), !row.warns);
    }
    snap("versions-downgrade");

    // Latest over an older version: all three files of 2.0, the second one's
    // Dante connection unknown (not ignored), so all are ticked.
    show("1.0", "2.0");
    EXPECT_EQ(status(), L"\u2139\uFE0F Latest firmware will be installed");
    EXPECT_EQ(m_app.page().m_new_version_text->GetLabel(), "2.0 (latest)");
    EXPECT_EQ(m_app.page().m_component_list->GetItemCount(), 3u);
    EXPECT_EQ(m_app.page().m_component_list->GetTextValue(0, 2), "1.0");
    EXPECT_EQ(m_app.page().m_component_list->GetTextValue(0, 4), "part0-2.0.bin");
    EXPECT_TRUE(next()->IsEnabled());
    // The details name the digests that prove each file.
    EXPECT_EQ(m_app.page().m_digest_text->GetLabel(),
              "Will be checked by MD5 after the download: part0-2.0.bin, part1-2.0.bin, "
              "part2-2.0.bin");
    // With a second digest the first file moves to a line of its own, while the two that have just
    // MD5 stay together.
    m_app.state().packages["2.0"]["components"]["fpga"][0]["sha256"] = std::string(64, '0');
    m_app.page().UpdateVersionsDialog();
    EXPECT_EQ(m_app.page().m_digest_text->GetLabel(),
              "Will be checked by MD5 after the download: part1-2.0.bin, part2-2.0.bin\n"
              "Will be checked by SHA-256 and MD5 after the download: part0-2.0.bin");
    snap("versions-latest");

    // The ignored connection leaves its file unticked.
    m_app.state().device["connections"].push_back(
        {{"id", "telnet-danteflash"}, {"status", "ignored"}});
    m_app.page().UpdateVersionsDialog();
    // Row 1 is part 1, the file that needs telnet-danteflash. With two of three files ticked the
    // status changes from a plain newer version to an incomplete update.
    EXPECT_FALSE(m_app.page().m_component_list->GetToggleValue(1, 0));
    EXPECT_EQ(status(), L"\u26A0\uFE0F Not all components will be updated");
    EXPECT_EQ(m_app.page().UpdateWarning(), L"Not all components will be updated");
}

// The ticks are the user's: folding the details away and open again keeps
// each, and with none left Update is refused and the status says why.
TEST_F(VersionsPageUi, TicksStayThroughTheDetailsPaneAndNoneLeftRefusesUpdate) {
    snap("versions-before-ticks");  // on the page before anything is shown on it
    show("1.0", "2.0");
    VersionsPage& page = m_app.page();
    auto untick = [&](unsigned row) {
        // As a click on the tick does: the control's value, then its event.
        page.m_component_list->SetToggleValue(false, row, 0);
        // Lets waiting events be handled before the test reads the session's rows or the status.
        wxYield();
    };
    // Collapsing the pane from code does not report the change as a click does, so the event is
    // made and sent by hand for the page's handler to run.
    auto fold = [&](bool collapse) {
        page.m_details_pane->Collapse(collapse);
        wxCollapsiblePaneEvent changed(page.m_details_pane, page.m_details_pane->GetId(), collapse);
        page.m_details_pane->GetEventHandler()->ProcessEvent(changed);
        wxYield();
    };
    fold(false);
    untick(1);
    // Must hold before the folding starts, or the checks after it would not show that a tick had
    // been kept.
    ASSERT_FALSE(m_app.session().rows().at(1).selected);
    EXPECT_EQ(status(), L"\u26A0\uFE0F Not all components will be updated");
    fold(true);
    fold(false);
    EXPECT_FALSE(m_app.session().rows().at(1).selected);
    // Checked in the control as well as in the session, since the two could drift apart when the
    // pane is opened again.
    EXPECT_FALSE(page.m_component_list->GetToggleValue(1, 0));
    EXPECT_TRUE(m_app.session().rows().at(0).selected);
    EXPECT_TRUE(next()->IsEnabled());
    untick(0);
    untick(2);
    EXPECT_EQ(status(), L"\u26A0\uFE0F No component is selected: tick the components to update");
    // Unticking row 1 alone left Next enabled; the button goes off with the last tick and must
    // stay off when the pane is folded below.
    EXPECT_FALSE(next()->IsEnabled());
    fold(true);
    EXPECT_FALSE(next()->IsEnabled());
    snap("versions-nothing-ticked");
}

TEST_F(VersionsPageUi, NoFirmwareAndBlankDevice) {
    // An empty selected version means that no package is available, whatever the state's packages
    // hold.
    show("1.0", "");
    EXPECT_EQ(status(), L"\u274C\uFE0F No firmware available");
    EXPECT_EQ(m_app.page().m_new_version_text->GetLabel(), "Not available");
    // There is nothing to confirm, as the disabled Next already keeps the user from going on.
    EXPECT_TRUE(m_app.page().UpdateWarning().empty());
    EXPECT_FALSE(next()->IsEnabled());
    snap("versions-no-firmware");

    show("1.0", "2.0");
    // Just the detected record loses its model; the device in use keeps korvan-a16 and so its
    // packages. With the override flag set as well, the blank device still decides the text.
    m_app.state().detected["model"] = "";
    m_app.state().model_overridden = true;
    m_app.page().UpdateVersionsDialog();
    EXPECT_EQ(status(), L"\u26A0\uFE0F Firmware will be installed on an unknown/blank device");
}

TEST_F(VersionsPageUi, ChoosingAVersion) {
    show("1.0", "2.0");
    auto pick = [](int reply) {
        return ExpectDialog<wxSingleChoiceDialog>([=](wxSingleChoiceDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Select firmware version");
            // Versions are listed newest first, so entry 0 is 2.0 and entry 1 is 1.0.
            EXPECT_EQ(dialog->GetSelection(), 0);  // the latest is preselected
            dialog->SetSelection(1);
            return reply;
        });
    };
    wxCommandEvent event;
    wxTEST_DIALOG(m_app.page().OnVersionChangeClicked(event), pick(wxID_CANCEL));
    // Entry 1 was selected in the dialog here too, so this shows that Cancel discards it.
    EXPECT_EQ(m_app.state().selected, "2.0");
    wxTEST_DIALOG(m_app.page().OnVersionChangeClicked(event), pick(wxID_OK));
    EXPECT_EQ(m_app.state().selected, "1.0");
    // Version 1.0 has one file where 2.0 had three, so the list was built anew for the choice.
    EXPECT_EQ(m_app.page().m_component_list->GetItemCount(), 1u);
    EXPECT_EQ(m_app.page().m_new_version_text->GetLabel(), "1.0");
}

TEST_F(VersionsPageUi, ModelOverride) {
    show("1.0", "2.0");
    // Replaces the whole fpga record, leaving hw out, so the override dialog has no revision to
    // fill in and must ask for one.
    m_app.state().device["fpga"] = {{"fw", "1.0"}};  // no revision reported
    wxCommandEvent event;
    wxTEST_DIALOG(m_app.page().OnModelOverrideClicked(event),
                  ExpectDialog<OverrideModelDialog>([&](OverrideModelDialog* d) {
                      EXPECT_EQ(d->GetSelectedItem(), "korvan-a16");
                      EXPECT_EQ(d->m_field_controls.size(), 1u);
                      EXPECT_EQ(d->m_field_controls.at("fpga")->GetValue(), "");
                      korvan::test::save_screenshot(d, "model-override");
                      wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
                      // A dialog within a dialog: OK with an empty field opens a message and must
                      // store nothing, which the next check confirms. The override dialog then
                      // stays open for a second attempt.
                      wxTEST_DIALOG(d->OnOk(ok),
                                    answer("Message", wxID_OK, "Please fill in all fields"));
                      EXPECT_TRUE(d->m_values.at("fpga").empty());
                      // Below every constraint; the handler reads the field back.
                      d->m_field_controls.at("fpga")->SetValue("0");
                      // Set by hand because returning wxID_OK ends the dialog without its OnOk
                      // handler having run for the new text.
                      d->m_values["fpga"] = "0";
                      return wxID_OK;
                  }),
                  // The override checks the model's connections again.
                  answer("Missing connections", wxID_NO, "- Dante"));
    EXPECT_TRUE(m_app.state().model_overridden);
    EXPECT_EQ(m_app.state().device["fpga"]["hw"], "0");
    // Revision 0 is below the minimum of 1 in each package, so none matches, and the earlier
    // choice of 2.0 must not survive.
    EXPECT_EQ(m_app.state().selected, "");
    EXPECT_FALSE(m_app.state().device.contains("install"));
    EXPECT_EQ(m_app.page().m_status_text->GetLabel().ToStdWstring(),
              L"\u274C\uFE0F No firmware available");
}

TEST_F(VersionsPageUi, OverrideCheckedBehindTheProgressDialogAndMatchedAfterRetryOrCancel) {
    // Detected as the one-file korvan-b8; overridden to korvan-a16, whose
    // Dante connection is missing.
    for (const int last_answer : {wxID_CANCEL, wxID_NO}) {
        SCOPED_TRACE(last_answer == wxID_CANCEL ? "Cancel" : "Ignore");
        show("1.0", "1.0");
        // The state from show is that of korvan-a16, so the model, the detected record and the
        // packages are set again for korvan-b8, in that order.
        m_app.state().device["model"] = "korvan-b8";
        m_app.state().detected = m_app.state().device;
        m_app.state().packages =
            m_app.session().repo().GetMatchingFirmwarePackages(m_app.state().device);
        // Version 2.0 exists for korvan-a16 alone. Its absence now is what gives the check for it
        // at the end its meaning.
        ASSERT_FALSE(m_app.state().packages.contains("2.0"));
        auto missing = [&](int reply) {
            return ExpectDialog<wxMessageDialog>([=](wxMessageDialog* dialog) {
                EXPECT_EQ(dialog->GetTitle(), "Missing connections");
                // Asked while the checks' progress dialog stands aside.
                bool progress = false;
                for (wxWindow* window : wxTopLevelWindows)
                    if (auto* found = dynamic_cast<wxProgressDialog*>(window))
                        progress = progress || found->GetTitle() == "Checking connections";
                // The question has to appear while the progress dialog still exists; it is looked
                // for among the top-level windows by title.
                EXPECT_TRUE(progress);
                return reply;
            });
        };
        wxCommandEvent event;
        wxTEST_DIALOG(m_app.page().OnModelOverrideClicked(event),
                      ExpectDialog<OverrideModelDialog>([&](OverrideModelDialog* d) {
                          d->m_model_list->SetStringSelection("korvan-a16");
                          wxCommandEvent selected(wxEVT_LISTBOX);
                          // Selecting an entry from code sends no event, so the handler that
                          // builds the fields for the new model is called directly. It has to run
                          // before the next line, which uses the fpga field.
                          d->OnItemSelected(selected);
                          d->m_field_controls.at("fpga")->SetValue("1");
                          d->m_values["fpga"] = "1";
                          return wxID_OK;
                      }),
                      missing(wxID_YES),  // Retry checks again
                      missing(last_answer));
        EXPECT_EQ(m_app.state().device["model"], "korvan-a16");
        // The packages are the new model's, whatever the answer.
        EXPECT_TRUE(m_app.state().packages.contains("2.0")) << m_app.state().packages.dump();
        // The choice moves from 1.0 to the new model's latest version, after Cancel as well as
        // after Ignore.
        EXPECT_EQ(m_app.state().selected, "2.0");
    }
}

TEST_F(VersionsPageUi, TransitionsConfirmDownloadAndRun) {
    show("2.0", "2.0");  // "Latest firmware already installed" asks to confirm
    // The event's third argument is the direction, true for forward. Each attempt gets a new
    // event, because one that has been vetoed stays vetoed.
    wxWizardEvent forward(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wxID_ANY, true,
                          m_app.m_pages.at("versions"));
    wxTEST_DIALOG(m_app.OnWizardBeforePageChanged(forward),
                  answer("Confirm update", wxID_CANCEL,
                         "Latest firmware already installed.\nDo you want to continue anyway?"));
    EXPECT_FALSE(forward.IsAllowed());

    // Nothing ticked: no file to download.
    for (int row = 0; row < m_app.page().m_component_list->GetItemCount(); ++row)
        m_app.page().m_component_list->SetToggleValue(false, static_cast<unsigned>(row), 0);
    wxWizardEvent again(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wxID_ANY, true,
                        m_app.m_pages.at("versions"));
    // The installed version is still the chosen one, so the confirmation comes first each time.
    // Only once it is accepted does the missing selection come up.
    wxTEST_DIALOG(m_app.OnWizardBeforePageChanged(again), answer("Confirm update", wxID_OK),
                  answer("Component selection", wxID_OK, "You need to select at least one file"));
    EXPECT_FALSE(again.IsAllowed());

    // A ticked file that is not there.
    m_app.page().m_component_list->SetToggleValue(true, 0, 0);
    wxWizardEvent missing(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wxID_ANY, true,
                          m_app.m_pages.at("versions"));
    // Row 0 points to a file under /fw that the catalog merely names, so fetching it fails and the
    // wizard must stay on this page.
    wxTEST_DIALOG(m_app.OnWizardBeforePageChanged(missing), answer("Confirm update", wxID_OK),
                  answer("File error", wxID_OK));
    EXPECT_FALSE(missing.IsAllowed());

    // Backward: nothing asked.
    wxWizardEvent back(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wxID_ANY, false,
                       m_app.m_pages.at("versions"));
    // The same page with the same state asked for confirmation on the way forward, so the
    // direction alone makes the difference.
    KORVAN_EXPECT_NO_DIALOG(m_app.OnWizardBeforePageChanged(back));
    EXPECT_TRUE(back.IsAllowed());

    // "Update >" on the page before programming; programming queues the run.
    wxWizardEvent shown(wxEVT_WIZARD_PAGE_CHANGED, wxID_ANY, true, m_app.m_pages.at("versions"));
    m_app.OnWizardPageChanged(shown);
    EXPECT_EQ(dynamic_cast<wxButton*>(next())->GetLabel(), "&Update >");
    // And after Back from programming, where the toolkit has reset it.
    next()->SetLabel("Next >");
    // Imitates the toolkit putting its own label back, so the next check shows that the app sets
    // it again on the way back too.
    wxWizardEvent returned(wxEVT_WIZARD_PAGE_CHANGED, wxID_ANY, false,
                           m_app.m_pages.at("versions"));
    m_app.OnWizardPageChanged(returned);
    EXPECT_EQ(dynamic_cast<wxButton*>(next())->GetLabel(), "&Update >");
    int runs = 0;
    // Stands in for the programming run: counting the event is enough to show when it is
    // delivered.
    m_app.Bind(EVT_RUN, [&](wxCommandEvent&) { ++runs; });
    wxWizardEvent programming(wxEVT_WIZARD_PAGE_CHANGED, wxID_ANY, true,
                              m_app.m_pages.at("programming"));
    m_app.OnWizardPageChanged(programming);
    // Both buttons are off as soon as the programming page is shown, before the queued run has
    // begun.
    EXPECT_FALSE(next()->IsEnabled());
    EXPECT_FALSE(m_app.m_wizard->FindWindow(wxID_BACKWARD)->IsEnabled());
    EXPECT_EQ(runs, 0);  // queued, not called
    // Delivers the queued event by hand, as no event loop is running here. Until then the count
    // must be 0, which shows that the page change returns before the run starts.
    m_app.ProcessPendingEvents();
    EXPECT_EQ(runs, 1);
}

TEST_F(DiscoveryUi, LeavingTheGreetingRunsDiscoveryEachTime) {
    KorvanDevice lab(device("korvan-b8"));
    for (int pass = 0; pass < 2; ++pass) {
        // Cleared in each pass, so the second pass cannot lean on what the first one found.
        m_app.state().device = nullptr;
        wxWizardEvent forward(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wxID_ANY, true,
                              m_app.m_pages.at("greeting"));
        KORVAN_EXPECT_NO_DIALOG(m_app.OnWizardBeforePageChanged(forward));
        EXPECT_TRUE(forward.IsAllowed());
        EXPECT_EQ(m_app.state().detected["model"], "korvan-b8");
        // The latest version for korvan-b8 is chosen without asking, as it has just 1.0.
        EXPECT_EQ(m_app.state().selected, "1.0");
    }
    // With the device gone a third attempt must search again and fail, which shows that the
    // earlier result is not reused.
    lab.unplug();
    wxWizardEvent forward(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, wxID_ANY, true,
                          m_app.m_pages.at("greeting"));
    wxTEST_DIALOG(m_app.OnWizardBeforePageChanged(forward), answer("No device found", wxID_CANCEL));
    EXPECT_FALSE(forward.IsAllowed());
}

}  // namespace
