// The update run's part of the application object: started from the event
// loop by the queued EVT_RUN once the programming page shows, and the
// wizard's Cancel and close box while it runs.
#include <spdlog/spdlog.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/wizard.h>

#include "wizard/gui.h"
#include "wizard/programming_page.h"
#include "wizard/wx_text.h"

using korvan::app::tr;

namespace {

const char* const kCloseRefused =
    wxTRANSLATE("The device is being programmed. Closing now could leave it unusable.");

}  // namespace

void App::OnCancel(wxWizardEvent& event) {
    if (m_searching) {
        SPDLOG_INFO("wizard cancelled during the search; closing once it has ended");
        m_close_requested = true;
        event.Veto();
        return;
    }
    if (m_session.holds_flasher()) {
        // The run decides: the flasher stops where it can, and nothing after it starts.
        const korvan::update::CancelAnswer answer = m_session.cancel();
        if (answer.deferred && m_programming_page)
            m_programming_page->ShowCancelDeferred(answer);
        event.Veto();
        return;
    }
    event.Skip();
}

void App::OnWizardClose(wxCloseEvent& event) {
    if (m_searching) {
        SPDLOG_INFO("close requested during the search; closing once it has ended");
        m_close_requested = true;
        if (event.CanVeto())
            event.Veto();
        return;
    }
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
    // A notice on the page, never a message box: the run must not wait for an answer.
    if (m_programming_page)
        m_programming_page->ShowNotice(tr(kCloseRefused));
}

void App::OnFlashAll(wxCommandEvent&) {
    if (!m_wizard || !m_programming_page) {
        SPDLOG_ERROR("update run requested without a programming page");
        return;
    }
    if (m_signalled) {
        SPDLOG_INFO("update run requested after a signal; nothing is programmed");
        CloseAfterSignal();
        return;
    }
    m_running = true;
    // The focus stays on the Update button, now disabled, and keys sent to
    // it never reach the wizard: Escape would not be Cancel. Cancel takes it
    // once the toolkit has done with the new page (the run yields to it).
    CallAfter([this] {
        if (wxWindow* cancel = m_wizard ? m_wizard->FindWindow(wxID_CANCEL) : nullptr;
            cancel && cancel->IsEnabled() && m_running)
            cancel->SetFocus();
    });
    m_programming_page->RunUpdate(m_file_count);
    m_running = false;
    // The ending's first button takes the focus: the one that goes on where
    // it is offered, else Cancel, so that Enter and Escape still work.
    if (m_wizard) {
        for (const int id : {wxID_FORWARD, wxID_CANCEL})
            if (wxWindow* button = m_wizard->FindWindow(id);
                button && button->IsShown() && button->IsEnabled()) {
                button->SetFocus();
                break;
            }
    }
    // Kept past the page: the exit code still tells it once the wizard is gone.
    if (const auto succeeded = m_programming_page->RunSucceeded())
        m_run_succeeded = succeeded;
    if (m_signalled)
        CloseAfterSignal();
}

void App::CloseAfterSignal() {
    SPDLOG_INFO("closing the wizard as the signal asked");
    // From the event loop, once the handler that ended the work has returned.
    CallAfter([this] {
        if (m_wizard && m_wizard->IsShown())
            m_wizard->Close();
    });
}

void App::OnSignal() {
    if (m_signalled) {
        SPDLOG_INFO("signal received again; the first one is being handled");
        return;
    }
    m_signalled = true;
    if (m_running) {
        SPDLOG_INFO(
            "signal received during the update; taken as Cancel, the wizard closes "
            "once the run has ended");
        const korvan::update::CancelAnswer answer = m_session.cancel();
        if (answer.deferred && m_programming_page)
            m_programming_page->ShowCancelDeferred(answer);
        return;
    }
    if (m_searching || m_downloading) {
        SPDLOG_INFO("signal received while {}; the wizard closes once that has stopped",
                    m_searching ? "searching" : "preparing the files");
        // The search looks at the request; the download is stopped.
        m_close_requested = true;
        if (m_downloading)
            m_session.cancel();
        return;
    }
    SPDLOG_INFO("signal received; closing the wizard as its Cancel does");
    CloseAfterSignal();
}
