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

#include "catalog/json_utils.h"
#include "discovery/discovery.h"
#include "ftdi/backend_reports.h"
#include "update/device_checks.h"
#include "util/background_task.h"
#include "wizard/gui.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;
using korvan::app::tr;
using nlohmann::json;

namespace {

const char* const kCancelling = wxTRANSLATE("Cancelling...");
const char* const kPreparing = wxTRANSLATE("Preparing");

// The user pressed Cancel in the progress dialog while a probe or a check ran.
struct SearchCancelled {};

// Runs `work` on its own thread and keeps the GUI
// alive until it is done: the progress dialog (when there is one) pulses
// with `text` every 50 ms. The result, or the worker's exception, comes
// back on the GUI thread. A Cancel in the dialog throws SearchCancelled once
// the worker is done (a probe cannot be stopped midway; each has its timeout).
template <typename R>
R run_while_pulsing(wxProgressDialog* progress, const wxString& text, std::function<R()> work) {
    korvan::util::BackgroundTask<R> worker(std::move(work));
    bool cancelled = false;
    while (!worker.wait_for(std::chrono::milliseconds(50))) {
        if (progress && !progress->Pulse(cancelled ? tr(kCancelling) : text) && !cancelled) {
            SPDLOG_INFO("search cancelled by the user");
            cancelled = true;
        }
    }
    if (cancelled)
        throw SearchCancelled{};
    return worker.get();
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
    dialog.SetYesNoCancelLabels(_("Retry"), _("Ignore"), _("Cancel"));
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

}  // namespace

std::unique_ptr<wxProgressDialog> make_search_progress(wxWindow* parent, const wxString& title) {
    return std::make_unique<wxProgressDialog>(title, tr(kPreparing), 100, parent,
                                              wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_CAN_ABORT);
}

json App::probe_for_devices(const json& method) {
    return discovery::probe_for_devices(method, m_repo);
}

bool App::connection_check(const json& connection, unsigned timeout_ms) {
    return discovery::connection_check(connection, timeout_ms, m_device);
}

bool App::RunDiscovery() {
    SPDLOG_INFO("discovery started");
    auto progress = make_search_progress(m_wizard, _("Searching devices"));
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
    const json none;
    const json& autoconnect =
        m_repo().is_object() && m_repo().contains("autoconnect") ? m_repo()["autoconnect"] : none;

    for (;;) {
        wxMessageDialog nothing(m_wizard,
                                _("Please make sure the device is connected and powered on."),
                                _("No device found"), wxOK | wxCANCEL | wxICON_ERROR);
        nothing.SetOKCancelLabels(_("Retry"), _("Cancel"));

        json found;
        for (;;) {
            busy.begin();
            show_progress(progress.get());
            wxYield();
            (void)korvan::ftdi::take_backend_reports();  // only this look at the bus counts
            try {
                found = discovery::discover_all(autoconnect, [&](const json& method) {
                    const wxString hint = to_wx(discovery::hint_text(
                        method.is_object() && method.contains("hint") ? method["hint"] : json()));
                    json copy = method;
                    return run_while_pulsing<json>(
                        progress.get(), hint, [this, copy] { return probe_for_devices(copy); });
                });
            } catch (const SearchCancelled&) {
                return false;
            }
            if (!found.empty()) {
                busy.end();
                break;
            }
            SPDLOG_INFO("discovery found no device");
            progress->Hide();
            const int answer = nothing.ShowModal();
            show_progress(progress.get());
            busy.end();
            if (answer != wxID_OK)
                return false;
        }
        for (const auto& [model, record] : found.items())
            SPDLOG_INFO("found device of model \"{}\" with {} connection(s)", model,
                        record.contains("connections") ? record["connections"].size() : 0);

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
            if (choice.ShowModal() != wxID_OK)
                return false;
            // The index, not the dialog's string copy, which only a click on
            // its own OK button fills in.
            const int index = choice.GetSelection();
            if (index < 0 || static_cast<size_t>(index) >= models.size())
                return false;
            remembered = from_wx(models[static_cast<size_t>(index)]);
            record = found[*remembered];
        }

        if (discovery::take_variables(record, m_variables)) {
            SPDLOG_ERROR("the chosen device has a connection more than once");
            progress->Hide();
            wxMessageBox(_("Please make sure only a single device of one type is connected."),
                         _("Multiple devices found"), wxOK | wxICON_ERROR, nullptr);
            return false;
        }

        m_model_overridden = false;
        const int result = CheckRequiredConnections(record, progress.get());
        if (result == 2)
            continue;
        return result == 0 || result == 3;
    }
}

int App::CheckRequiredConnections(const json& device, wxProgressDialog* progress) {
    m_device = device;
    wxWindow* parent = progress ? static_cast<wxWindow*>(progress) : m_wizard;
    using korvan::update::Answer;
    // 2 Retry, 3 Ignore; Cancel and a dialog closed otherwise stop.
    auto answer_of = [](int choice) {
        return choice == 2 ? Answer::Retry : choice == 3 ? Answer::Ignore : Answer::Cancel;
    };
    korvan::update::Questions questions;
    questions.unidentified = [&] {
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
    questions.missing_connections = [&](const std::string& missing) {
        return answer_of(ask_retry_ignore_cancel(
            parent, progress, _("Missing connections"),
            _("Not all required device connections are established.\nPlease check and "
              "retry:") +
                to_wx(missing)));
    };
    std::optional<Answer> answer;
    try {
        answer = korvan::update::check_device(
            m_repo, m_device, m_variables, questions,
            [&](const json& connection, const std::string& description) {
                const wxBusyCursor busy;
                show_progress(progress);
                return run_while_pulsing<bool>(
                    progress, wxString::Format(_("Checking connection: %s"), to_wx(description)),
                    [this, connection] { return connection_check(connection, 1000); });
            });
    } catch (const SearchCancelled&) {
        // As the Cancel of the question: nothing more is checked.
        return 1;
    }
    const int result = !answer                     ? 0
                       : *answer == Answer::Retry  ? 2
                       : *answer == Answer::Ignore ? 3
                                                   : 1;
    if (result == 0 || result == 3) {
        m_packages = m_repo.GetMatchingFirmwarePackages(m_device);
        ReportRefusedDocuments();  // a model's own documents are fetched only now
        SPDLOG_INFO("{} matching firmware package(s)",
                    m_packages.is_object() ? m_packages.size() : 0);
    }
    return result;
}
