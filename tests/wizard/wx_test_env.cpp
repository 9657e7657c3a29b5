#include "wx_test_env.h"

#include <wx/button.h>
#include <wx/progdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <cstdio>

#include "support/hermetic.h"
#include "support/subprocess.h"

namespace korvan::test {

namespace {

wxAppConsole* g_host = nullptr;  // the application the toolkit was started with
bool g_started = false;

// Toolkit assertions are test failures: they mean a control was misused.
void fail_on_assert(const wxString& file, int line, const wxString& func, const wxString& cond,
                    const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion " << cond.utf8_string() << " (" << msg.utf8_string()
                  << ") in " << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
}

class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // With no display, g_host stays null and g_started false; TearDown and the guard's
        // destructor check for that.
        if (!display_unavailable_reason().empty())
            return;
        static int argc = 1;
        static char name[] = "wizard_gui_tests";
        static char* argv[] = {name, nullptr};
        g_host = new wxApp;
        // Set before wxEntryStart, which uses an application object that already exists instead of
        // creating one.
        wxApp::SetInstance(g_host);
        g_started = wxEntryStart(argc, argv);
        if (g_started)
            wxSetAssertHandler(fail_on_assert);
    }
    void TearDown() override {
        if (g_started)
            wxEntryCleanup();
    }
};

// GoogleTest takes ownership of the environment and deletes it, so the pointer kept here must not
// be freed.
[[maybe_unused]] const auto* g_environment =
    ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

}  // namespace

int GTestModalHook::Enter(wxDialog* dialog) {
    const int result = wxTestingModalHook::Enter(dialog);
    // From a hook, wxID_NONE tells the toolkit to show the dialog as usual, which would block the
    // test; other answers pass through unchanged.
    return result == wxID_NONE ? wxID_CANCEL : result;
}

void GTestModalHook::ReportFailure(const wxString& message) {
    ADD_FAILURE() << message.utf8_string();
}

bool toolkit_started() {
    return g_started;
}

AppInstanceGuard::AppInstanceGuard(wxAppConsole* app) {
    wxApp::SetInstance(app);
}

AppInstanceGuard::~AppInstanceGuard() {
    // Windows destroyed during the test are deleted by the application that
    // runs the idle processing, which is the host again from here on.
    wxApp::SetInstance(g_host);
    if (g_host)
        g_host->ProcessIdle();
}

void save_screenshot(wxWindow* window, const std::string& name, const std::string& folder) {
    window->Show();
    window->Raise();
    // Mapping and painting happen in the toolkit's own time and no event
    // tells when the window looks finished; give its event loop some rounds.
    for (int round = 0; round < 40; ++round) {
        // The forced repaint comes halfway, leaving 20 more rounds for its drawing to reach the
        // screen; the whole loop takes at least 40 x 15 = 600 ms.
        if (round == 20) {
            window->Refresh();
            window->Update();
        }
        wxYield();
        wxMilliSleep(15);
    }
    const wxRect rect = window->GetScreenRect();
    // The root window is captured and cut to this rectangle, so anything on top of the window
    // would show too. An 800 by 600 window at (10, 20) gives "800x600+10+20".
    const auto path = artifact_dir(folder) / (name + ".png");
    const std::string geometry = std::to_string(rect.width) + "x" + std::to_string(rect.height) +
                                 "+" + std::to_string(rect.x) + "+" + std::to_string(rect.y);
    std::string output;
    const int rc = run_command(
        {"import", "-window", "root", "-crop", geometry, "+repage", path.string()}, &output);
    EXPECT_EQ(rc, 0) << "screenshot " << name << ": " << output;
}

ProgressDialogCanceller::ProgressDialogCanceller(std::string title,
                                                 std::function<bool(wxProgressDialog*)> ready)
    : m_title(std::move(title)), m_ready(std::move(ready)), m_timer(std::make_unique<wxTimer>()) {
    m_timer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Look(); });
    m_timer->Start(50);
}

ProgressDialogCanceller::~ProgressDialogCanceller() {
    m_timer->Stop();
}

void ProgressDialogCanceller::Look() {
    if (m_pressed)
        return;
    for (wxWindow* window : wxTopLevelWindows) {
        // dynamic_cast: wxDynamicCast casts down before it checks the type,
        // which is undefined for every other kind of window.
        auto* dialog = dynamic_cast<wxProgressDialog*>(window);
        if (!dialog || !dialog->IsShown() || dialog->GetTitle().utf8_string() != m_title)
            continue;
        if (m_ready && !m_ready(dialog))
            return;
        auto* cancel = wxDynamicCast(dialog->FindWindow(wxID_CANCEL), wxButton);
        if (!cancel)
            return;
        m_pressed = true;
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(cancel);
        cancel->GetEventHandler()->ProcessEvent(click);
        return;
    }
}

}  // namespace korvan::test
