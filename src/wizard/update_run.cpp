// The update run as the wizard shows it: the run itself (update/flash_run.h)
// programs every selected component one after the other on a flash thread,
// while the interface thread shows its reports and keeps the window alive.
// Started from the event loop by the queued EVT_RUN once the programming
// page shows.
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/colour.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "update/events.h"
#include "update/update_progress.h"
#include "util/user_locale.h"
#include "wizard/gui.h"
#include "wizard/sleep_blocker.h"
#include "wizard/wx_text.h"

using korvan::app::to_wx;
using korvan::app::tr;

namespace {

// What the run says to the user, translated where it is shown.
const char* const kUpdateWarning = wxTRANSLATE(
    "\u26A0\uFE0F Do not disconnect or power off the device until the update is complete.");
const char* const kSuccess = wxTRANSLATE("\u2705\uFE0F Update successful.");
const char* const kFailed = wxTRANSLATE("\u274C\uFE0F Update failed.");
const char* const kCancelled = wxTRANSLATE("\u26A0\uFE0F Update cancelled.");
const char* const kCancelledDetail = wxTRANSLATE("Not every component was updated:");
const char* const kSafeNow = wxTRANSLATE("You can now safely disconnect and power off the device.");
const char* const kRunCaption = wxTRANSLATE("Firmware update");
const char* const kCloseRefused =
    wxTRANSLATE("The device is being programmed. Closing now could leave it unusable.");
// Shown by the desktop when the user tries to suspend or shut down.
const char* const kSleepReason = wxTRANSLATE("Updating the firmware of a device");

std::string translated(const std::string& text) {
    return wxGetTranslation(wxString::FromUTF8(text)).utf8_string();
}

void enable_button(wxWizard* wizard, int id, bool enable) {
    if (wxWindow* button = wizard->FindWindow(id))
        button->Enable(enable);
}

}  // namespace

bool App::run_flash_thread(const std::string& file) {
    return korvan::update::flash_and_mark(flash_slot(), file);
}

void App::UpdateProgress(IFlasher::State state, int progress, int current, int total,
                         bool cancellable) {
    korvan::update::store_report(flash_slot(), state, progress, current, total, cancellable);
}

void App::OnCancel(wxWizardEvent& event) {
    if (m_flasher) {
        // The run decides: the flasher stops where it can, and nothing after it starts.
        if (!m_session.cancel())
            SPDLOG_INFO("cancel requested where the flasher cannot stop; the run goes on");
        event.Veto();
        return;
    }
    event.Skip();
}

void App::OnWizardClose(wxCloseEvent& event) {
    if (!m_session.flashing()) {
        event.Skip();  // the dialog's own close: the same as Cancel
        return;
    }
    // The toolkit would end the wizard when its Cancel button is disabled;
    // a device being programmed must never lose its window that way.
    if (event.CanVeto())
        event.Veto();
    wxWindow* cancel = m_wizard ? m_wizard->FindWindow(wxID_CANCEL) : nullptr;
    if (cancel && cancel->IsEnabled()) {
        SPDLOG_INFO("close requested during the update; taken as Cancel");
        wxWizardEvent cancel_event(wxEVT_WIZARD_CANCEL, m_wizard->GetId(), false,
                                   m_wizard->GetCurrentPage());
        cancel_event.SetEventObject(m_wizard);
        OnCancel(cancel_event);
        return;
    }
    SPDLOG_WARN("close requested while the device is being programmed; refused");
    wxMessageBox(tr(kCloseRefused), tr(kRunCaption), wxOK | wxICON_WARNING, m_wizard);
}

void App::OnFlashAll(wxCommandEvent&) {
    if (!m_wizard || !m_gauge || !m_step_text || !m_detail_text || !m_result_text) {
        SPDLOG_ERROR("update run requested without a programming page");
        return;
    }
    wxWindow* page = m_gauge->GetParent();
    // The event is queued; a wizard closed or moved off the page meanwhile
    // asked for nothing.
    if (!m_wizard->IsShown() || m_wizard->GetCurrentPage() != page) {
        SPDLOG_INFO("update run requested after leaving the programming page; nothing to do");
        return;
    }
    auto show_report_row = [this](wxWindow* page, bool show) {
        if (m_report_sizer && page->GetSizer())
            page->GetSizer()->Show(m_report_sizer, show, true);
    };
    auto show_summary = [this] {
        if (!m_summary_text)
            return;
        m_summary_text->SetLabel(to_wx(m_outcome.summary(korvan::app::tr_utf8)));
        // Long component names wrap within the page.
        m_summary_text->Wrap(std::max(200, m_summary_text->GetParent()->GetClientSize().x - 60));
        m_summary_text->Show(m_outcome.size() > 0);
    };
    // Neither sleep nor shutdown while the run may touch the device.
    const korvan::app::SleepBlocker no_sleep(translated(kSleepReason));
    m_outcome = korvan::update::RunOutcome();

    // Shown in the user's language; the log keeps the English texts.
    auto labels = korvan::update::state_labels();
    for (auto& [state, label] : labels)
        label = translated(label);
    korvan::update::StatusFormats formats;
    formats.waiting = translated(formats.waiting);
    formats.counts = translated(formats.counts);
    // Decided once, before any thread: a locale the library cannot build
    // falls back to the classic one instead of failing the run.
    const std::locale user_locale =
        korvan::util::user_locale_or_classic([](const std::string& why) {
            SPDLOG_WARN("user locale unusable ({}); using the classic one", why);
        });
    m_detail_text->SetForegroundColour(wxNullColour);
    m_step_text->SetForegroundColour(wxNullColour);
    m_result_text->SetLabel(tr(kUpdateWarning));
    m_result_text->Show();
    if (m_summary_text)
        m_summary_text->Hide();
    show_report_row(page, false);
    page->Layout();

    // Where the gauge's slice of the component being programmed starts.
    std::uint64_t base = 0;
    korvan::update::Events events;
    events.component_started = [&](std::size_t index, const std::string& description) {
        base = index * korvan::update::gauge_share(m_file_count);
        m_step_text->SetLabel(wxString::Format(_("Updating: %s"), to_wx(description)));
        m_detail_text->SetLabel(_("Preparing..."));
        m_gauge->SetValue(0);
        m_gauge->Show();
        // A new flasher starts where it still looks at a cancel.
        enable_button(m_wizard, wxID_CANCEL, true);
    };
    events.progress = [&](std::size_t, const Progress& report) {
        m_detail_text->SetLabel(
            to_wx(korvan::update::progress_status_text(labels, report, user_locale, formats)));
        if (report.state != IFlasher::State::Waiting)
            m_gauge->SetValue(
                static_cast<int>(korvan::update::gauge_value(report.progress, m_file_count, base)));
        m_gauge->Show();
        enable_button(m_wizard, wxID_CANCEL, report.cancellable);
        m_wizard->Refresh();
    };
    // A flasher's warning stays under the progress for the rest of the run
    // and beside its result.
    wxString warnings;
    events.warning = [&](std::size_t, const std::string& text) {
        warnings += "\n" + to_wx(text);
        m_result_text->SetLabel(tr(kUpdateWarning) + warnings);
        page->Layout();
    };
    // The window stays alive however seldom the flasher reports.
    events.waiting = [] { wxYieldIfNeeded(); };
    events.component_ended = [&](std::size_t, korvan::update::ComponentOutcome) {
        m_gauge->SetValue(1000);
    };
    std::string error;
    m_outcome = m_session.run(events, &error);
    m_run_succeeded = error.empty() && m_outcome.all_updated();
    m_tally = m_session.tally();

    // The flasher is released: Cancel and the close box work again, and
    // after a failure Back can start a new run.
    enable_button(m_wizard, wxID_BACKWARD, true);
    enable_button(m_wizard, wxID_FORWARD, true);
    enable_button(m_wizard, wxID_CANCEL, true);
    show_summary();
    if (!error.empty()) {
        spdlog::default_logger()->flush();
        m_detail_text->SetForegroundColour(wxColour(185, 28, 28));
        m_detail_text->SetLabel(tr(kFailed));
        m_result_text->Hide();
        show_report_row(page, true);
        m_gauge->Hide();
        page->Layout();
        m_wizard->Refresh();
        wxYieldIfNeeded();
        // The endings the run knows (an unplugged or busy device) are
        // marked for translation; any other error text stays as it is.
        wxMessageBox(wxGetTranslation(to_wx(error)), _("Update failed"), wxOK | wxICON_ERROR,
                     m_wizard);
    } else if (m_outcome.all_updated()) {
        enable_button(m_wizard, wxID_BACKWARD, false);
        m_step_text->SetForegroundColour(wxColour(21, 128, 61));
        m_step_text->SetLabel(tr(kSuccess));
        const wxString from = m_current_version_text ? m_current_version_text->GetLabel() : "";
        const wxString to = m_new_version_text ? m_new_version_text->GetLabel() : "";
        m_detail_text->SetLabel(
            wxString::Format(_("Firmware was updated from %s to %s."), from, to));
        m_result_text->SetLabel(tr(kSafeNow) + warnings);
        page->Layout();
        wxYieldIfNeeded();
        m_wizard->Refresh();
        wxYieldIfNeeded();
    } else {
        if (m_outcome.size() > 0) {
            m_step_text->SetForegroundColour(wxColour(180, 83, 9));
            m_step_text->SetLabel(tr(kCancelled));
            m_detail_text->SetLabel(tr(kCancelledDetail));
            m_gauge->Hide();
            m_result_text->Hide();
            page->Layout();
        }
        wxMessageBox(_("Update cancelled."), tr(kRunCaption), wxOK | wxICON_EXCLAMATION, m_wizard);
        m_wizard->Refresh();
        wxYieldIfNeeded();
    }
}
