// What happens between the wizard's pages: leaving the greeting runs
// discovery, leaving the versions page confirms warnings and fetches the
// files, and reaching the programming page queues the update run.
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/wizard.h>

#include <stdexcept>
#include <string>

#include "host/private_dir.h"
#include "transfer/curl_client.h"
#include "util/scope_exit.h"
#include "wizard/gui.h"
#include "wizard/versions_page.h"
#include "wizard/wx_text.h"

using korvan::app::to_wx;

namespace {

// The id under which `pages` holds `page`; empty for a page it does not hold.
std::string page_id(const std::map<std::string, wxWizardPageSimple*>& pages,
                    const wxWizardPage* page) {
    for (const auto& [id, known] : pages) {
        if (known == page)
            return id;
    }
    return {};
}

}  // namespace

void App::OnWizardBeforePageChanged(wxWizardEvent& event) {
    // While a search runs, Next stays as the search left it.
    if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD); next && !m_searching)
        next->Enable(true);
    if (!event.GetDirection())
        return;

    const std::string id = page_id(m_pages, event.GetPage());
    if (id == "greeting") {
        // The session has chosen the latest version of the device it found.
        if (!RunDiscovery())
            event.Veto();
        else if (m_versions_page)
            m_versions_page->UpdateVersionsDialog();
        if (m_close_requested) {
            // Asked during the search, which has ended: from the event loop,
            // once this handler has returned.
            event.Veto();
            SPDLOG_INFO("search ended; closing the wizard as the user asked");
            CallAfter([this] {
                if (m_wizard && m_wizard->IsShown())
                    m_wizard->Close();
            });
            return;
        }
        wxYieldIfNeeded();
    } else if (id == "versions") {
        const std::wstring warning =
            m_versions_page ? m_versions_page->UpdateWarning() : std::wstring();
        if (!warning.empty()) {
            wxMessageDialog confirm(m_wizard, warning + _(".\nDo you want to continue anyway?"),
                                    _("Confirm update"), wxOK | wxCANCEL | wxICON_WARNING);
            confirm.SetOKCancelLabels(_("&Continue"), _("&Cancel"));
            if (confirm.ShowModal() != wxID_OK) {
                event.Veto();
                return;
            }
        }
        try {
            m_downloading = true;
            const korvan::util::ScopeExit prepared([this] { m_downloading = false; });
            const int count = DownloadSelectedFiles();
            m_file_count = static_cast<std::uint64_t>(count);
            if (m_signalled) {
                // The files were ready before the signal could stop them: no
                // run starts after it.
                event.Veto();
                CloseAfterSignal();
            } else if (count == 0) {
                wxMessageBox(_("You need to select at least one file"), _("Component selection"),
                             wxOK | wxICON_INFORMATION, m_wizard);
                event.Veto();
            }
        } catch (const TransferCancelled&) {
            // The user's own choice: the versions page stays, nothing to report.
            event.Veto();
            if (m_signalled)
                CloseAfterSignal();
        } catch (const korvan::host::FolderRefused& e) {
            wxMessageBox(to_wx(e.text(korvan::app::tr_utf8)), _("File error"), wxOK | wxICON_ERROR,
                         m_wizard);
            event.Veto();
        } catch (const std::runtime_error& e) {
            wxMessageBox(to_wx(e.what()), _("File error"), wxOK | wxICON_ERROR, m_wizard);
            event.Veto();
        }
    }
}

void App::OnWizardPageChanged(wxWizardEvent& event) {
    wxWizardPage* page = event.GetPage();
    const auto programming = m_pages.find("programming");
    if (programming == m_pages.end() || !page)
        return;
    // Back from a run: the page shows the device as the run read it back,
    // the user's choices as they were.
    if (!event.GetDirection() && m_versions_page && page == m_versions_page)
        m_versions_page->ShowChoices();
    // On every visit, Back included: the toolkit resets the label to "Next >".
    // Update is the page's default and has the focus, so that Enter updates
    // (the toolkit has put the focus on the page's first control).
    if (page->GetNext() == programming->second) {
        if (auto* next = dynamic_cast<wxButton*>(m_wizard->FindWindow(wxID_FORWARD))) {
            next->SetLabel(_("&Update >"));
            next->SetDefault();
            // Once the toolkit has done with the new page.
            CallAfter([this] {
                if (wxWindow* update = m_wizard ? m_wizard->FindWindow(wxID_FORWARD) : nullptr;
                    update && update->IsEnabled())
                    update->SetFocus();
            });
        }
    } else if (event.GetDirection() && page == programming->second) {
        if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD))
            next->Disable();
        if (wxWindow* back = m_wizard->FindWindow(wxID_BACKWARD))
            back->Disable();
        SPDLOG_INFO("programming page shown; starting the update run");
        wxQueueEvent(this, new wxCommandEvent(EVT_RUN, 0));
    }
}
