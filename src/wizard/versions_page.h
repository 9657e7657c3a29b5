#pragma once
// The versions page: what the update will do (the device model, the
// installed and the new version, the verdict, the component table) as the
// update session decides it, the choice of another version and the model
// override. The page holds its controls and asks the session for everything
// it shows; the user's ticks in the table go straight to the session.
#include <wx/wizard.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/device_model.h"

namespace korvan::update {
class UpdateSession;
}
class wxButton;
class wxCollapsiblePane;
class wxDataViewListCtrl;
class wxStaticText;

class VersionsPage : public wxWizardPageSimple {
public:
    // What the page needs of the application around it.
    struct Hooks {
        // Links the wizard's pages of `pages` (the device's own or the catalog's).
        std::function<void(const nlohmann::json& pages)> link_pages;
        // Tells the user of catalog documents refused since the last call.
        std::function<void()> report_refused;
    };

    // Builds the page's controls under the heading of catalog page `entry`.
    VersionsPage(wxWizard* wizard, const nlohmann::json& entry,
                 korvan::update::UpdateSession& session, Hooks hooks);

    // Fills the page afresh from the session: the chosen version's
    // components with their default ticks, the verdict and the warning the
    // user must confirm. For a new device, model or version.
    void UpdateVersionsDialog();
    // Shows what the session holds now, the user's ticks as they are: the
    // page redrawn never changes a tick, the version or the model.
    void ShowChoices();
    void OnVersionChangeClicked(wxCommandEvent& event);
    // The model override (model_override.cpp).
    void OnModelOverrideClicked(wxCommandEvent& event);

    // Non-empty: the user must confirm this before the update.
    const std::wstring& UpdateWarning() const { return m_update_warning; }

    // The page's controls.
    wxStaticText* m_model_text = nullptr;
    wxButton* m_override_button = nullptr;
    wxButton* m_version_button = nullptr;
    wxStaticText* m_status_text = nullptr;
    wxStaticText* m_new_version_text = nullptr;
    wxStaticText* m_current_version_text = nullptr;
    wxDataViewListCtrl* m_component_list = nullptr;
    wxCollapsiblePane* m_details_pane = nullptr;
    // Updates of this device that the journal found cut off (empty: none).
    wxStaticText* m_interrupted_text = nullptr;
    // Under the component table: which digests prove each file.
    wxStaticText* m_digest_text = nullptr;

private:
    wxWizard* m_wizard;
    korvan::update::UpdateSession& m_session;
    Hooks m_hooks;
    std::wstring m_update_warning;
};

// A device's version as the pages show it: the package's version, "mixed:"
// and how its components differ, or "UNKNOWN" when it reports none.
wxString version_label(const korvan::update::DeviceVersion& version);
// The installed version as the versions page shows it.
wxString current_version_label(const korvan::update::UpdateSession& session);
// The chosen version as the versions page shows it, " (latest)" after the newest.
wxString new_version_label(const korvan::update::UpdateSession& session);
