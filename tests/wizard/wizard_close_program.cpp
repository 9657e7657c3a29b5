// A user at the real wizard, in a process of its own, who brings it into one
// state and closes it there; wizard_close_test starts it and checks that the
// process ends. The wizard runs as KorvanUpdaterLab runs it (the lab device,
// the lab catalog, the toolkit's own modal loop); the user presses buttons
// with real button events, closes the window as its close box does, and
// answers message boxes through the toolkit's modal-dialog hook.
//
//   wizard_close_program STATE
//
// STATE: greeting, searching (the search's dialog up), retry (after "No
// device found" and Retry, Next pressed again during the second search),
// retry-cancel (the wizard's Cancel during the search after Retry),
// no-device (the close comes while that box is up), versions, programming
// (closed while the FPGA is programmed, then again at the ending), finished.
//
//   wizard_close_program signal-N DIR
//
// Signal N (SIGINT, SIGTERM, SIGHUP) reaches the program while the FPGA is
// programmed, and again right after; nobody closes the wizard. The device
// keeps its memories in DIR, so that the test can read the flash afterwards.
#include <wx/button.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "host/signal_thread.h"
#include "lab/dante/unanswered_port.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/run_folder/run_folder.h"
#include "wizard/command_line.h"
#include "wizard/gui.h"
#include "wizard/programming_page.h"
#include "wizard/versions_page.h"

namespace {

using korvan::lab::LabDevice;

// A device that answers its identification later than discovery waits for
// it, so that the search lasts until the user acts.
LabDevice hesitant_device() {
    korvan::lab::KorvanDeviceOptions options;
    options.cli.id_source = []() -> std::optional<nlohmann::json> {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return korvan::lab::lab_id_record();
    };
    return korvan::lab::make_lab_device(std::move(options));
}

class WizardUser : public wxModalDialogHook {
public:
    WizardUser(std::string state, std::optional<LabDevice>& device)
        : m_state(std::move(state)), m_device(device) {
        Register();
    }
    ~WizardUser() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override {
        if (auto* wizard = dynamic_cast<wxWizard*>(dialog)) {
            // The wizard runs its own modal loop; the user looks at it from
            // within, as often as a person would.
            m_wizard = wizard;
            m_timer = std::make_unique<wxTimer>();
            m_timer->Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Look(); });
            m_timer->Start(50);
            return wxID_NONE;
        }
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        const std::string title = dialog->GetTitle().utf8_string();
        std::cerr << "user: dialog \"" << title << "\"" << std::endl;
        if (!box)
            return wxID_OK;  // a runtime error: read and closed
        if (title == "Missing connections")
            return wxID_NO;  // Ignore: the lab's Dante module does not run here
        if (title == "No device found") {
            if ((m_state == "retry" || m_state == "retry-cancel") && !m_retried) {
                m_retried = true;
                m_device = hesitant_device();  // plugged in before the second search
                return wxID_OK;                // Retry
            }
            if (m_state == "no-device")
                Close();  // the close comes while the box is up
            return wxID_CANCEL;
        }
        return wxID_OK;
    }
    void Exit(wxDialog* dialog) override {
        if (dialog == m_wizard) {
            m_timer.reset();
            m_wizard = nullptr;
        }
    }

private:
    App& app() { return dynamic_cast<App&>(*wxTheApp); }

    bool enabled(int id) {
        wxWindow* button = m_wizard->FindWindow(id);
        return button && button->IsEnabled();
    }
    // As a click does. One that starts the search or the run is queued: it
    // runs from the event loop, not within this timer's own call, so that
    // the timer goes on looking meanwhile.
    enum class Click { now, queued };
    void Press(int id, Click when) {
        auto* button = wxDynamicCast(m_wizard->FindWindow(id), wxButton);
        if (!button || !button->IsEnabled())
            return;
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(button);
        if (when == Click::queued)
            button->GetEventHandler()->QueueEvent(click.Clone());
        else
            button->GetEventHandler()->ProcessEvent(click);
    }
    // As the window's close box does.
    void Close() {
        std::cerr << "user: closing the wizard" << std::endl;
        m_wizard->Close();
    }
    bool SearchShown() const {
        for (wxWindow* window : wxTopLevelWindows) {
            // dynamic_cast: wxDynamicCast casts down before it checks the type,
            // which is undefined for every other kind of window.
            auto* dialog = dynamic_cast<wxProgressDialog*>(window);
            if (dialog && dialog->IsShown() && dialog->GetTitle() == "Searching devices")
                return true;
        }
        return false;
    }
    // Once per action: the timer also fires inside the wizard's own waits.
    bool Once(const char* step) {
        if (m_done.count(step))
            return false;
        m_done.insert(step);
        return true;
    }

    void Look() {
        if (!m_wizard || !m_wizard->IsShown())
            return;
        wxWizardPage* page = m_wizard->GetCurrentPage();
        const bool greeting =
            page && page != app().versions_page() && page != app().programming_page();
        if (m_state == "greeting") {
            if (greeting && Once("close"))
                Close();
            return;
        }
        if (greeting && !SearchShown() && Once("next"))
            Press(wxID_FORWARD, Click::queued);  // runs the search
        if (m_state == "searching" || m_state == "retry" || m_state == "retry-cancel") {
            if (SearchShown() && (m_state == "searching" || m_retried) && Once("close")) {
                if (m_state == "retry") {
                    if (enabled(wxID_FORWARD))
                        std::cerr << "user: Next is enabled during the search" << std::endl;
                    Press(wxID_FORWARD, Click::now);
                }
                if (m_state == "retry-cancel" && enabled(wxID_CANCEL)) {
                    std::cerr << "user: closing the wizard with its Cancel" << std::endl;
                    Press(wxID_CANCEL, Click::now);
                } else {
                    Close();
                }
            }
            return;
        }
        if (page == app().versions_page()) {
            if (m_state == "versions" && Once("close"))
                Close();
            else if (m_state != "versions" && Once("update"))
                Press(wxID_FORWARD, Click::queued);  // downloads, then the run starts
            return;
        }
        if (page != app().programming_page())
            return;
        const bool ended = enabled(wxID_FORWARD) && !app().session().flashing();
        if (m_state == "programming" && app().session().flashing() && Once("close mid-run"))
            Close();  // taken as Cancel: the run stops where it safely can
        if (m_state.rfind("signal-", 0) == 0 && app().session().flashing()) {
            // Once the FPGA's write is under way (the second look), as a
            // terminal's Ctrl-C, a kill or a logout sends it; at the next
            // look a second one (two at once would merge into one).
            const int number = std::stoi(m_state.substr(7));
            if (!Once("flashing seen") && Once("signal")) {
                std::cerr << "user: sending signal " << number << std::endl;
                ::kill(::getpid(), number);
            } else if (m_done.count("signal") && Once("second signal")) {
                std::cerr << "user: sending signal " << number << " again" << std::endl;
                ::kill(::getpid(), number);
            }
            return;
        }
        if (ended && (m_state == "finished" || m_done.count("close mid-run")) && Once("close"))
            Close();
    }

    std::string m_state;
    std::optional<LabDevice>& m_device;
    bool m_retried = false;
    wxWizard* m_wizard = nullptr;
    std::unique_ptr<wxTimer> m_timer;
    std::set<std::string> m_done;
};

}  // namespace

int main(int argc, char** argv) {
    // As the program's own entry does, before any thread starts.
    korvan::host::block_interrupts();
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: wizard_close_program STATE [DIR]" << std::endl;
        return 2;
    }
    std::setlocale(LC_ALL, "");
    const std::string state = argv[1];
    std::optional<LabDevice> device;
    if (state == "searching") {
        device = hesitant_device();
    } else if (argc == 3) {
        // A device whose identification says what its flashes hold, kept in a folder.
        device = korvan::lab::make_truthful_lab_device(
            {}, [] { return std::string(korvan::lab::LAB_DANTE_FACTORY_VERSION); });
        korvan::lab::keep_memories_in(*device, argv[2]);
    } else if (state != "retry" && state != "retry-cancel" && state != "no-device") {
        // It says what its flash holds: the run's ending is read back from it.
        device = korvan::lab::make_truthful_lab_device(
            {}, [] { return std::string(korvan::lab::LAB_DANTE_FACTORY_VERSION); });
    }
    WizardUser user(state, device);
    korvan::app::StartOptions options;
    // As KorvanUpdaterLab starts, without a Dante module: the signed lab
    // catalog names a port of its own that nobody answers on.
    lab::LabRunFolder folder;
    lab::UnansweredPort unanswered;
    return korvan::app::run_wizard(
        argv[0], korvan::lab::write_signed_lab_catalog(folder.path(), {unanswered.port(), 0}),
        options, {{"lab", korvan::lab::lab_catalog_public_key()}});
}
