// Discovery and the connection checks as the user sees them: each probe and
// each check on a worker thread while a progress dialog pulses, and the
// dialogs that let the user retry, ignore, cancel or choose.
#include <spdlog/spdlog.h>
#include <wx/choicdlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/json_utils.h"
#include "discovery/discovery.h"
#include "ftdi/backend_reports.h"
#include "update/device_checks.h"
#include "util/background_task.h"
#include "util/scope_exit.h"
#include "wizard/gui.h"
#include "wizard/rack_file_dialog.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;
using korvan::app::tr;
using nlohmann::json;

namespace {

const char* const kCancelling = wxTRANSLATE("Cancelling...");
const char* const kPreparing = wxTRANSLATE("Preparing");

// Runs `work` on its own thread and keeps the GUI alive until it is done:
// the progress dialog (when there is one) pulses with `text` every 50 ms. The
// worker's exception comes back on the GUI thread. A Cancel in the dialog, or
// `stopped` turning true, throws StepAbandoned once the worker is done (a
// probe cannot be stopped midway; each has its timeout).
void run_while_pulsing(wxProgressDialog* progress, const wxString& text,
                       const std::function<void()>& work, const std::function<bool()>& stopped) {
    korvan::util::BackgroundTask<void> worker([&work] { work(); });
    bool cancelled = false;
    while (!worker.wait_for(std::chrono::milliseconds(50))) {
        if (progress && !progress->Pulse(cancelled ? tr(kCancelling) : text) && !cancelled) {
            SPDLOG_INFO("search cancelled by the user");
            cancelled = true;
        }
        if (!cancelled && stopped && stopped()) {
            SPDLOG_INFO("search ended: the wizard is closing");
            cancelled = true;
            if (progress)
                progress->Pulse(tr(kCancelling));
        }
    }
    if (cancelled || (stopped && stopped()))
        throw korvan::update::StepAbandoned{};
    worker.get();
}

// Hides the progress dialog while a dialog of ours is open, then shows and
// raises it again.
class HiddenWhileAsking {
public:
    explicit HiddenWhileAsking(wxProgressDialog* progress) : m_progress(progress) {
        if (m_progress)
            m_progress->Hide();
    }
    ~HiddenWhileAsking() {
        if (m_progress) {
            m_progress->Show();
            m_progress->Raise();
        }
    }
    HiddenWhileAsking(const HiddenWhileAsking&) = delete;
    HiddenWhileAsking& operator=(const HiddenWhileAsking&) = delete;

private:
    wxProgressDialog* m_progress;
};

// A Retry/Ignore/Cancel question; 2 for Retry, 3 for Ignore, 1 for Cancel,
// 0 for a dialog closed otherwise.
int ask_retry_ignore_cancel(wxWindow* parent, wxProgressDialog* progress, const wxString& title,
                            const wxString& message) {
    HiddenWhileAsking hidden(progress);
    wxMessageDialog dialog(parent, message, title, wxYES_NO | wxCANCEL | wxICON_ERROR);
    dialog.SetYesNoCancelLabels(_("&Retry"), _("&Ignore"), _("&Cancel"));
    switch (dialog.ShowModal()) {
        case wxID_YES:
            return 2;
        case wxID_NO:
            return 3;
        case wxID_CANCEL:
            return 1;
        default:
            return 0;
    }
}

void show_progress(wxProgressDialog* progress) {
    if (progress) {
        progress->Show();
        progress->Raise();
    }
}

// Each slow step of the session on a worker while `progress` pulses, ended
// early once `stopped` says so.
korvan::update::Waiter pulsing(wxProgressDialog* progress, std::function<bool()> stopped) {
    return [progress, stopped](const korvan::update::SlowStep& step,
                               const std::function<void()>& work) {
        if (step.kind == korvan::update::SlowStep::Kind::Probe) {
            run_while_pulsing(progress, to_wx(step.text), work, stopped);
            return;
        }
        const wxBusyCursor busy;
        show_progress(progress);
        run_while_pulsing(progress,
                          wxString::Format(_("Checking connection: %s"), to_wx(step.text)), work,
                          stopped);
    };
}

// While a search runs, the wizard's Next and Back start nothing: they are
// disabled and given back as they were when it ends.
class WizardButtonsHeld {
public:
    explicit WizardButtonsHeld(wxWizard* wizard) {
        for (int id : {wxID_FORWARD, wxID_BACKWARD}) {
            wxWindow* button = wizard ? wizard->FindWindow(id) : nullptr;
            if (button && button->IsEnabled()) {
                button->Disable();
                m_disabled.push_back(button);
            }
        }
    }
    ~WizardButtonsHeld() {
        for (wxWindow* button : m_disabled)
            button->Enable();
    }
    WizardButtonsHeld(const WizardButtonsHeld&) = delete;
    WizardButtonsHeld& operator=(const WizardButtonsHeld&) = delete;

private:
    std::vector<wxWindow*> m_disabled;
};

}  // namespace

std::unique_ptr<wxProgressDialog> make_search_progress(wxWindow* parent, const wxString& title) {
    return std::make_unique<wxProgressDialog>(title, tr(kPreparing), 100, parent,
                                              wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_CAN_ABORT);
}

bool App::RunDiscovery() {
    // One search at a time: a second Next or Retry while one runs starts nothing.
    if (m_searching) {
        SPDLOG_INFO("a search is already running; no second one started");
        return false;
    }
    m_searching = true;
    const korvan::util::ScopeExit searched([this] { m_searching = false; });
    const WizardButtonsHeld held(m_wizard);
    SPDLOG_INFO("discovery started");
    auto progress = make_search_progress(m_wizard, _("Searching devices"));
    // The wizard asked to close ends the search at its next step.
    const auto closing = [this] { return m_close_requested; };
    // A wxBusyCursor would not survive the retries below; count our own.
    struct Busy {
        bool on = false;
        void begin() {
            if (!on)
                wxBeginBusyCursor();
            on = true;
        }
        void end() {
            if (on)
                wxEndBusyCursor();
            on = false;
        }
        ~Busy() { end(); }
    } busy;

    std::optional<std::string> remembered;

    for (;;) {
        wxMessageDialog nothing(m_wizard,
                                _("Please make sure the device is connected and powered on."),
                                _("No device found"), wxOK | wxCANCEL | wxICON_ERROR);
        nothing.SetOKCancelLabels(_("&Retry"), _("&Cancel"));

        json found;
        for (;;) {
            busy.begin();
            show_progress(progress.get());
            wxYield();
            (void)korvan::ftdi::take_backend_reports();  // only this look at the bus counts
            try {
                // One device per model: several of one model are one choice,
                // which the checks then refuse as ambiguous.
                found = korvan::update::UpdateSession::by_model(
                    m_session.find_devices(pulsing(progress.get(), closing)));
            } catch (const korvan::update::StepAbandoned&) {
                return false;
            }
            if (!found.empty()) {
                busy.end();
                break;
            }
            SPDLOG_INFO("discovery found no device");
            progress->Hide();
            const int answer = nothing.ShowModal();
            if (answer != wxID_OK || m_close_requested)
                return false;
            show_progress(progress.get());
            busy.end();
        }

        json record;
        if (found.size() == 1) {
            record = found.begin().value();
        } else if (remembered && found.contains(*remembered)) {
            record = found[*remembered];
        } else {
            wxArrayString models;
            for (const auto& [model, value] : found.items())
                models.Add(to_wx(model));
            HiddenWhileAsking hidden(progress.get());
            wxSingleChoiceDialog choice(
                m_wizard,
                _("For devices with multiple ports\n(e.g. KRX-DANTE/SRC with KRA-DANTE card),\nrun "
                  "the updater again for the other port.\n\nSelect the device to update:"),
                _("Multiple devices found"), models);
            if (choice.ShowModal() != wxID_OK || m_close_requested)
                return false;
            // The index, not the dialog's string copy, which only a click on
            // its own OK button fills in.
            const int index = choice.GetSelection();
            if (index < 0 || static_cast<size_t>(index) >= models.size())
                return false;
            remembered = from_wx(models[static_cast<size_t>(index)]);
            record = found[*remembered];
        }

        using Choice = korvan::update::UpdateSession::Choice;
        const Choice chosen = m_session.try_choose(
            record, connection_questions(progress.get(), progress.get(), closing));
        if (m_close_requested)
            return false;
        switch (chosen) {
            case Choice::Chosen:
                ReportRefusedDocuments();  // a model's own documents are fetched only now
                return true;
            case Choice::Retry:
                continue;
            case Choice::Cancelled:
                return false;
            case Choice::Ambiguous:
                progress->Hide();
                wxMessageBox(_("Please make sure only a single device of one type is connected."),
                             _("Multiple devices found"), wxOK | wxICON_ERROR, nullptr);
                return false;
            case Choice::ModulesUnpaired:
                // With a rack file the search pairs the module and offers
                // the device again.
                progress->Hide();
                if (!ask_for_rack_file(m_wizard, m_session) || m_close_requested)
                    return false;
                continue;
        }
        return false;
    }
}

korvan::update::Questions connection_questions(wxWindow* parent, wxProgressDialog* progress,
                                               std::function<bool()> stopped) {
    if (progress)
        parent = progress;
    using korvan::update::Answer;
    // 2 Retry, 3 Ignore; Cancel and a dialog closed otherwise stop.
    auto answer_of = [](int choice) {
        return choice == 2 ? Answer::Retry : choice == 3 ? Answer::Ignore : Answer::Cancel;
    };
    korvan::update::Questions questions;
    questions.unidentified = [parent, progress, answer_of] {
        wxString text =
            _("A device was found but the identification could not be read.\n\nPossible "
              "causes:\n- The device is not powered up\n- The device is blank or has an "
              "incompatible firmware\n\nMake sure the device is switched on.");
        // What the USB path knows better (no permission, busy) comes with it.
        const auto reports = korvan::ftdi::take_backend_reports();
        if (!reports.empty()) {
            text += "\n\n" + _("The USB connection reported:");
            for (const auto& line : reports)
                text += "\n- " + to_wx(line);
        }
        return answer_of(ask_retry_ignore_cancel(parent, progress,
                                                 _("Unable to read device identification"), text));
    };
    questions.not_accessible = [parent, progress, answer_of](const json& problem) {
        // The message is one of the access texts, marked for translation.
        const std::string message = json_utils::to<std::string>(problem.value("message", json("")));
        return answer_of(ask_retry_ignore_cancel(parent, progress, _("Device not accessible"),
                                                 wxGetTranslation(to_wx(message))));
    };
    questions.missing_connections = [parent, progress, answer_of](const std::string& missing) {
        return answer_of(ask_retry_ignore_cancel(
            parent, progress, _("Missing connections"),
            _("Not all required device connections are established.\nPlease check and "
              "retry:") +
                to_wx(missing)));
    };
    questions.wait = pulsing(progress, std::move(stopped));
    return questions;
}
