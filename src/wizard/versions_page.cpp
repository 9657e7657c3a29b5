// The versions page: what the update will do, asked afresh of the session on
// every refresh, and the choice of another package version.
#include "wizard/versions_page.h"

#include <wx/button.h>
#include <wx/choicdlg.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <spdlog/spdlog.h>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog/json_utils.h"
#include "update/confirmation.h"
#include "update/update_session.h"
#include "wizard/accessible.h"
#include "wizard/page_heading.h"
#include "wizard/versions_page.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;
using korvan::app::tr;
using nlohmann::json;

namespace {

// U+FE0F after each sign asks for its emoji form, and the trailing space parts it from the
// verdict. The literals are wide, so joining them to the result of wide() needs no conversion
// through the locale's encoding.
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
    // The message is known only at run time, so text extraction cannot pick it up here: it must be
    // marked where it is written, as kBothDigests is. Without a translation the lookup gives back
    // the English text.
    return wxGetTranslation(to_wx(message)).ToStdWstring();
}

// The sign before the verdict: a warning where the user must confirm, a tick
// where nothing changes, otherwise information.
std::wstring icon(korvan::update::Verdict::Kind kind) {
    using Kind = korvan::update::Verdict::Kind;
    // A kind not named here falls to the warning, so a kind added later shows as one until it gets
    // its own case. UpdateVersionsDialog deals with Kind::None itself and does not ask for its
    // sign.
    switch (kind) {
        case Kind::Newer:
            return kInformation;
        case Kind::Same:
            return kDone;
        default:
            return kWarning;
    }
}

// The files of the chosen package by the digests that prove them: those the
// download checked say so, the others which digests will check them.
wxString digest_lines(const std::vector<korvan::update::ComponentRow>& rows) {
    // Checked first, then by the digests' names.
    std::map<std::pair<bool, std::string>, std::string> files_by_digests;
    for (const korvan::update::ComponentRow& row : rows) {
        const bool checked = !row.verified.empty();
        std::string& files = files_by_digests[{!checked, checked ? row.verified : row.digests}];
        files += (files.empty() ? "" : ", ") + row.file;
    }
    wxString digests;
    for (const auto& [key, files] : files_by_digests) {
        const auto& [unchecked, names] = key;
        digests += (digests.empty() ? "" : "\n") +
                   wxString::Format(unchecked ? _("Will be checked by %s after the download: %s")
                                              : _("Checked by %s: %s"),
                                    wxGetTranslation(to_wx(names)), to_wx(files));
    }
    return digests;
}

// What the journal says of this device's updates that were cut off.
wxString interrupted_lines(korvan::update::UpdateSession& session) {
    wxString lines;
    // Each interrupted update gets its own line, named by its component when it has no
    // description. With none the result is empty, which also clears a notice left from an earlier
    // refresh.
    for (const auto& a : session.journal().interrupted_on(session.detected_device()))
        lines += (lines.empty() ? "" : "\n") + kWarning +
                 wxString::Format(_("The update of %s to %s was interrupted (started %s UTC). "
                                    "Update the device again to finish it."),
                                  to_wx(a.description.empty() ? a.component : a.description),
                                  to_wx(a.target), to_wx(a.started));
    return lines;
}

}  // namespace

wxString version_label(const korvan::update::DeviceVersion& version) {
    if (version.mixed())
        return wxString::Format(_("mixed: %s"),
                                to_wx(version.local.empty() ? version.text : version.local));
    return version.version.empty() ? _("UNKNOWN") : to_wx(version.version);
}

wxString current_version_label(const korvan::update::UpdateSession& session) {
    return version_label(session.device_version());
}

wxString new_version_label(const korvan::update::UpdateSession& session) {
    const std::string& selected = session.selected_version();
    // Tested before the comparison below: an empty choice could equal an empty latest version and
    // would then be shown as a bare " (latest)".
    if (selected.empty())
        return _("Not available");
    return to_wx(selected) + (selected == session.latest() ? _(" (latest)") : wxString());
}

VersionsPage::VersionsPage(wxWizard* wizard, const json& entry,
                           korvan::update::UpdateSession& session, Hooks hooks)
    : wxWizardPageSimple(wizard), m_wizard(wizard), m_session(session), m_hooks(std::move(hooks)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);  // owned by the page at once, also if the entry is broken
    add_page_heading(this, sizer, entry);

    auto* grid = new wxGridBagSizer(5, 10);
    const int cell = wxEXPAND | wxALIGN_CENTER_VERTICAL;
    auto label = [&](const wxString& text, int row) {
        grid->Add(new wxStaticText(this, wxID_ANY, text), wxGBPosition(row, 0), wxGBSpan(1, 1),
                  cell);
    };
    auto value = [&](int row, int columns = 1) {
        auto* text = new wxStaticText(this, wxID_ANY, wxEmptyString);
        grid->Add(text, wxGBPosition(row, 1), wxGBSpan(1, columns), cell);
        return text;
    };

    label(_("Device model:"), 0);
    m_model_text = value(0);
    make_bold(m_model_text);
    m_override_button = new wxButton(this, wxID_ANY, _("&Override model..."));
    grid->Add(m_override_button, wxGBPosition(0, 2), wxGBSpan(1, 1), cell);

    label(_("Current version:"), 1);
    m_current_version_text = value(1);
    make_bold(m_current_version_text);

    label(_("New version:"), 2);
    m_new_version_text = value(2);
    make_bold(m_new_version_text);
    m_new_version_text->SetMinSize(wxSize(210, -1));
    m_version_button = new wxButton(this, wxID_ANY, _("Choose &version..."));
    grid->Add(m_version_button, wxGBPosition(2, 2), wxGBSpan(1, 1), cell);

    m_interrupted_text = new wxStaticText(this, wxID_ANY, wxEmptyString);
    m_interrupted_text->SetMinSize(wxSize(-1, 30));
    grid->Add(m_interrupted_text, wxGBPosition(3, 0), wxGBSpan(1, 3), cell);

    label(_("Status:"), 4);
    m_status_text = value(4, 3);

    m_details_pane = new wxCollapsiblePane(
        this, wxID_ANY, _("Show update &details"), wxDefaultPosition, wxDefaultSize,
        wxTAB_TRAVERSAL | wxNO_BORDER, wxDefaultValidator, "collapsiblePane");
    wxWindow* pane = m_details_pane->GetPane();
    auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
    m_component_list =
        new wxDataViewListCtrl(pane, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES);
    m_component_list->SetMinSize(wxSize(-1, 110));
    set_accessible(m_component_list, _("Components to update"));
    m_component_list->AppendToggleColumn(_("Update"), wxDATAVIEW_CELL_ACTIVATABLE,
                                         wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                         wxDATAVIEW_COL_RESIZABLE);
    for (const char* title :
         {wxTRANSLATE("Component"), wxTRANSLATE("From"), wxTRANSLATE("To"), wxTRANSLATE("File")})
        m_component_list->AppendTextColumn(wxGetTranslation(title), wxDATAVIEW_CELL_INERT,
                                           wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT,
                                           wxDATAVIEW_COL_RESIZABLE);
    pane_sizer->Add(m_component_list, 0, wxEXPAND | wxALL, 0);
    m_digest_text = new wxStaticText(pane, wxID_ANY, wxEmptyString);
    pane_sizer->Add(m_digest_text, 0, wxEXPAND | wxTOP, 5);
    pane->SetSizer(pane_sizer);
    // Laid out at its own size at once: the collapsed pane gives its
    // controls no size of their own, and a table with scroll bars laid out
    // smaller than they are makes the toolkit complain.
    pane->SetSize(pane_sizer->GetMinSize());
    pane->Layout();
    // The toolkit counts a collapsed pane's table as shown: it would take
    // the focus unseen. It takes none until the pane is expanded.
    m_component_list->Disable();
    grid->Add(m_details_pane, wxGBPosition(5, 0), wxGBSpan(1, 3), wxEXPAND | wxALIGN_BOTTOM);

    m_override_button->Bind(wxEVT_BUTTON, &VersionsPage::OnModelOverrideClicked, this);
    m_version_button->Bind(wxEVT_BUTTON, &VersionsPage::OnVersionChangeClicked, this);
    m_details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [this](wxCollapsiblePaneEvent&) {
        m_component_list->Enable(m_details_pane->IsExpanded());
        ShowChoices();
    });
    // A tick is the user's choice of components: the session keeps it, and
    // the status and Update follow it. The table is redrawn once this
    // event is over, not under the control that sent it.
    m_component_list->Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, [this](wxDataViewEvent& event) {
        const int row = m_component_list->ItemToRow(event.GetItem());
        if (row != wxNOT_FOUND && event.GetColumn() == 0) {
            m_session.select(static_cast<std::size_t>(row),
                             m_component_list->GetToggleValue(static_cast<unsigned>(row), 0));
            CallAfter([this] { ShowChoices(); });
        }
        event.Skip();
    });

    grid->AddGrowableCol(1);
    grid->AddGrowableRow(5);
    sizer->Add(grid, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 25);
    sizer->SetSizeHints(this);  // fit the page to its content
}

void VersionsPage::UpdateVersionsDialog() {
    // The chosen package afresh, every component with its default tick.
    if (!m_session.selected_version().empty())
        m_session.select_version(m_session.selected_version());
    ShowChoices();
}

void VersionsPage::ShowChoices() {
    m_current_version_text->SetLabel(current_version_label(m_session));
    const std::string model = text(m_session.device().value("model", json()));
    m_model_text->SetLabel(model.empty() ? _("UNKNOWN") : to_wx(model));

    m_component_list->DeleteAllItems();
    const auto& rows = m_session.rows();
    for (const korvan::update::ComponentRow& row : rows) {
        wxVector<wxVariant> cells;
        cells.push_back(wxVariant(row.selected));
        cells.push_back(wxVariant(to_wx(row.description)));
        cells.push_back(wxVariant(to_wx(row.current)));
        cells.push_back(wxVariant(to_wx(row.version)));
        cells.push_back(wxVariant(to_wx(row.file)));
        m_component_list->AppendItem(cells);
        SPDLOG_DEBUG("package file {}", row.url);
    }
    if (m_digest_text)
        m_digest_text->SetLabel(digest_lines(rows));
    // Long advice wraps within the page instead of pushing its buttons out.
    m_interrupted_text->SetLabel(interrupted_lines(m_session));
    m_interrupted_text->Wrap(std::max(FromDIP(300), GetClientSize().x - FromDIP(50)));

    const korvan::update::Verdict verdict = m_session.verdict();
    // Next agrees to the update itself and to the version picked on this
    // page, even the one installed; a warning or a downgrade is asked about
    // by the same rule as on the command line.
    korvan::update::Consent next;
    next.update = true;
    next.reinstall = true;
    const bool ask = korvan::update::confirmation_for(verdict, next, true).action ==
                     korvan::update::Confirmation::Action::Ask;
    m_update_warning = ask ? wide(verdict.text) : std::wstring();
    if (verdict.kind == korvan::update::Verdict::Kind::None)
        m_status_text->SetLabel(tr("\u274C\uFE0F No firmware available"));
    else
        m_status_text->SetLabel(icon(verdict.kind) + wide(verdict.text));
    m_new_version_text->SetLabel(new_version_label(m_session));

    // Nothing to update without a version or with no component ticked; the
    // status says which.
    if (wxWindow* next = m_wizard->FindWindow(wxID_FORWARD))
        next->Enable(!m_session.selected_version().empty() &&
                     verdict.kind != korvan::update::Verdict::Kind::NothingSelected);

    const int total = static_cast<int>(rows.size());
    const int ticked = static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const auto& row) { return row.selected; }));
    if (m_details_pane->IsCollapsed()) {
        m_details_pane->SetLabel(
            ticked < total
                ? wxString::Format(_("Show update &details (%d of %d files)"), ticked, total)
                : wxString::Format(_("Show update &details (%d files)"), total));
    } else {
        m_details_pane->SetLabel(_("Hide update &details"));
    }

    m_component_list->GetParent()->Layout();
    Layout();

    const json& catalog = m_session.repo()();
    const json none;
    const json* pages =
        catalog.is_object() && catalog.contains("pages") ? &catalog["pages"] : &none;
    const json model_value = m_session.device().value("model", json());
    if (model_value != json("") && model_value.is_string() && catalog.is_object() &&
        catalog.contains("devices")) {
        const json& devices = catalog["devices"];
        if (devices.is_object() && devices.contains(model) && devices[model].is_object() &&
            devices[model].contains("pages"))
            pages = &devices[model]["pages"];
    }
    if (m_hooks.link_pages)
        m_hooks.link_pages(*pages);
}

void VersionsPage::OnVersionChangeClicked(wxCommandEvent&) {
    wxArrayString choices;
    for (const auto& version : m_session.versions())
        choices.Add(to_wx(version));
    const wxString title = _("Select firmware version");
    wxSingleChoiceDialog dialog(m_wizard, _("Choose the target version:"), title, choices);
    // A short list would make the dialog too small: its list too low for
    // the list's own scroll bars (the toolkit complains), its title, with the
    // window frame's buttons beside it, cut.
    for (wxWindow* child : dialog.GetChildren())
        if (auto* list = wxDynamicCast(child, wxListBox))
            list->SetMinSize(dialog.FromDIP(wxSize(240, 120)));
    dialog.Fit();
    const int title_width = dialog.GetTextExtent(title).x + dialog.FromDIP(160);
    if (dialog.GetSize().x < title_width)
        dialog.SetSize(title_width, -1);
    dialog.SetMinSize(dialog.GetSize());
    dialog.Centre(wxBOTH);
    if (dialog.ShowModal() == wxID_OK) {
        const int index = dialog.GetSelection();
        if (index >= 0 && static_cast<size_t>(index) < choices.size())
            m_session.select_version(from_wx(choices[static_cast<size_t>(index)]));
    }
    UpdateVersionsDialog();
}
