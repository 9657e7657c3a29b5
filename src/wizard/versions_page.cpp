// The versions page: what the update will do, derived afresh from the App's
// state on every refresh, and the choice of another package version.
#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/intl.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog/json_utils.h"
#include "discovery/discovery.h"
#include "transfer/download.h"
#include "transfer/url.h"
#include "update/verdict.h"
#include "wizard/gui.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;
using korvan::app::tr;
using nlohmann::json;

namespace {

const std::wstring kWarning = L"\u26A0\uFE0F ";
const std::wstring kDone = L"\u2705\uFE0F ";
const std::wstring kInformation = L"\u2139\uFE0F ";

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

// The download library's name for an entry with both digests, shown in the
// user's language (the names of the digests themselves need none).
[[maybe_unused]] const char* const kBothDigests = wxTRANSLATE("SHA-256 and MD5");

// A marked text, in the user's language.
std::wstring wide(const std::string& message) {
    return wxGetTranslation(to_wx(message)).ToStdWstring();
}

// The sign before the verdict: a warning where the user must confirm, a tick
// where nothing changes, otherwise information.
std::wstring icon(korvan::update::Verdict::Kind kind) {
    using Kind = korvan::update::Verdict::Kind;
    switch (kind) {
        case Kind::Newer:
            return kInformation;
        case Kind::Same:
            return kDone;
        default:
            return kWarning;
    }
}

}  // namespace

void App::UpdateVersionsDialog() {
    const std::string current = text(m_device["fpga"]["fw"]);
    m_current_version_text->SetLabel((current.empty() ? _("UNKNOWN") : to_wx(current)));
    m_model_text->SetLabel(
        (text(m_device["model"]).empty() ? _("UNKNOWN") : to_wx(text(m_device["model"]))));

    if (!m_selected_version.empty())
        m_device["install"] = m_packages[m_selected_version];

    m_component_list->DeleteAllItems();
    std::map<std::string, std::string> files_by_digests;
    // The tick of each row, in the order the update takes them.
    std::vector<bool> ticks;
    const json none;
    const json& install =
        m_device.is_object() && m_device.contains("install") ? m_device["install"] : none;
    if (install.is_object() && install.contains("components") &&
        install["components"].is_object()) {
        for (const auto& [key, list] : install["components"].items()) {
            for (const auto& entry : list) {
                // Type error 305 for an entry that is no object.
                if (!entry.is_object())
                    (void)std::as_const(entry)["file"];
                const json file = entry.value("file", json());
                bool update = true;
                if (entry.contains("connection") && m_device.is_object() &&
                    m_device.contains("connections") &&
                    connection_status(m_device["connections"], entry["connection"]) == "ignored")
                    update = false;
                wxVector<wxVariant> row;
                row.push_back(wxVariant(update));
                row.push_back(wxVariant(to_wx(text(entry.value("description", json())))));
                row.push_back(wxVariant(to_wx(text(m_device[key]["fw"]))));
                row.push_back(wxVariant(to_wx(text(entry.value("version", json())))));
                row.push_back(wxVariant(to_wx(filename_from_url(text(file)))));
                m_component_list->AppendItem(row);
                std::string& files = files_by_digests[digest_names(entry)];
                files += (files.empty() ? "" : ", ") + filename_from_url(text(file));
                ticks.push_back(update);
            }
        }
    }

    wxString digests;
    for (const auto& [names, files] : files_by_digests)
        digests +=
            (digests.empty() ? "" : "\n") +
            wxString::Format(_("Verified by %s: %s"), wxGetTranslation(to_wx(names)), to_wx(files));
    if (m_digest_text)
        m_digest_text->SetLabel(digests);

    const korvan::update::Verdict verdict = m_session.verdict(ticks);
    m_update_warning = verdict.needs_confirmation ? wide(verdict.text) : std::wstring();
    if (verdict.kind == korvan::update::Verdict::Kind::None) {
        m_status_text->SetLabel(tr("\u274C\uFE0F No firmware available"));
        m_new_version_text->SetLabel(_("Not available"));
    } else {
        m_status_text->SetLabel(icon(verdict.kind) + wide(verdict.text));
        m_new_version_text->SetLabel(
            to_wx(m_selected_version) +
            (m_selected_version == m_session.latest() ? _(" (latest)") : wxString()));
    }

    if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD))
        next->Enable(!m_selected_version.empty());

    const int rows = static_cast<int>(ticks.size());
    const int ticked = static_cast<int>(std::count(ticks.begin(), ticks.end(), true));
    if (m_details_pane->IsCollapsed()) {
        m_details_pane->SetLabel(
            ticked < rows
                ? wxString::Format(_("Show update details (%d of %d files)"), ticked, rows)
                : wxString::Format(_("Show update details (%d files)"), rows));
    } else {
        m_details_pane->SetLabel(_("Hide update details"));
    }

    m_component_list->GetParent()->Layout();
    if (auto page = m_pages.find("versions"); page != m_pages.end())
        page->second->Layout();

    const json& catalog = m_repo();
    const json& model = m_device["model"];
    const json* pages =
        catalog.is_object() && catalog.contains("pages") ? &catalog["pages"] : &none;
    if (model != json("") && model.is_string() && catalog.is_object() &&
        catalog.contains("devices")) {
        const json& devices = catalog["devices"];
        const std::string name = model.get<std::string>();
        if (devices.is_object() && devices.contains(name) && devices[name].is_object() &&
            devices[name].contains("pages"))
            pages = &devices[name]["pages"];
    }
    UpdateWizardPages(*pages);
}

void App::OnVersionChangeClicked(wxCommandEvent&) {
    wxArrayString choices;
    for (const auto& version : json_utils::sorted_keys(m_packages))
        choices.Add(to_wx(version));
    wxSingleChoiceDialog dialog(m_wizard, _("Choose the target version:"),
                                _("Select firmware version"), choices);
    if (dialog.ShowModal() == wxID_OK) {
        const int index = dialog.GetSelection();
        if (index >= 0 && static_cast<size_t>(index) < choices.size())
            m_session.select_version(from_wx(choices[static_cast<size_t>(index)]));
    }
    UpdateVersionsDialog();
}
