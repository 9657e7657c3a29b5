// The model override: the dialog and the handler that applies its choice to
// the device record and matches the packages again.
#include "wizard/model_override.h"

#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/wizard.h>

#include <algorithm>
#include <vector>

#include "catalog/json_utils.h"
#include "catalog/repo.h"
#include "catalog/version.h"
#include "update/update_session.h"
#include "wizard/gui.h"
#include "wizard/versions_page.h"

using nlohmann::json;

namespace {

// Only marked here, since a static is set up before the translations are loaded; the handler below
// translates it when it is shown.
const char* const kOverrideChecking = wxTRANSLATE("Checking connections");

// The C library's current-locale conversion, as the list and fields are read.
std::string from_locale(const wxString& text) {
    // A null buffer becomes an empty string, because building a std::string from a null pointer is
    // undefined. OnOk then treats such a field as not filled in.
    const wxScopedCharBuffer buffer = text.mb_str(wxConvLibc);
    return buffer.data() ? std::string(buffer.data(), buffer.length()) : std::string();
}

}  // namespace

// The model and the revisions are copied, but the repository is held by reference and must outlive
// the dialog. The order matters: MakeEntryFields needs the grid, and the final fit needs the
// fields.
OverrideModelDialog::OverrideModelDialog(wxWindow* parent, const std::string& model,
                                         const std::map<std::string, std::string>& values,
                                         Repo& repo)
    : wxDialog(parent, wxID_ANY, _("Choose the device model"), wxDefaultPosition, wxSize(300, 300),
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_model(model),
      m_values(values),
      m_repository(repo) {
    auto* main_sizer = new wxBoxSizer(wxVERTICAL);
    auto* intro = new wxStaticText(this, wxID_ANY,
                                   _("The device is updated as the model chosen in the list, "
                                     "with the hardware revision of each component that its "
                                     "packages depend on (where the model has any)."));
    intro->Wrap(FromDIP(380));
    main_sizer->Add(intro, 0, wxALL, 10);
    auto* content = new wxBoxSizer(wxHORIZONTAL);
    m_field_grid = new wxFlexGridSizer(2, 5, 5);

    m_model_list = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                                 wxDefaultValidator, "listBox");
    std::vector<std::string> models;
    const json& devices = m_repository.device_catalog();
    // A catalog that is not an object leaves the list empty.
    if (devices.is_object()) {
        for (const auto& [name, entry] : devices.items())
            models.push_back(name);
    }
    std::sort(models.begin(), models.end(), NaturalLess());
    for (const auto& name : models) {
        const int index = m_model_list->Append(wxString(name.c_str(), wxConvLibc));
        if (name == model)
            m_model_list->SetSelection(index);
    }
    // Selecting the current model above sends no list event, so the revisions passed in are not
    // cleared. Only a choice by the user reaches OnItemSelected.
    m_model_list->Bind(wxEVT_LISTBOX, &OverrideModelDialog::OnItemSelected, this);

    auto* buttons = new wxStdDialogButtonSizer();
    buttons->AddButton(new wxButton(this, wxID_OK));
    buttons->AddButton(new wxButton(this, wxID_CANCEL));
    buttons->Realize();

    m_model_list->SetMinSize(FromDIP(wxSize(200, 120)));
    content->Add(m_model_list, 1, wxEXPAND);
    content->Add(m_field_grid, 1, wxEXPAND | wxLEFT, 10);
    main_sizer->Add(content, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    main_sizer->Add(buttons, 0, wxEXPAND | wxALL, 10);

    MakeEntryFields(model);
    SetSizerAndFit(main_sizer);
    Centre(wxBOTH);
    // This handler replaces the default one for OK, so the dialog closes with OK only when OnOk
    // finds every field filled.
    Bind(wxEVT_BUTTON, &OverrideModelDialog::OnOk, this, wxID_OK);
}

OverrideModelDialog::~OverrideModelDialog() = default;

std::string OverrideModelDialog::GetSelectedItem() const {
    const int selection = m_model_list->GetSelection();
    if (selection == wxNOT_FOUND)
        return {};
    // Converted with the same conversion that filled the list, so that the name matches its
    // catalog key again.
    return from_locale(m_model_list->GetString(static_cast<unsigned>(selection)));
}

void OverrideModelDialog::OnItemSelected(wxCommandEvent&) {
    // Revisions must not carry over from one model to another, and MakeEntryFields would keep
    // those it finds. Choosing the same model again empties its fields too.
    m_values.clear();
    MakeEntryFields(GetSelectedItem());
}

void OverrideModelDialog::MakeEntryFields(const std::string& model) {
    wxBusyCursor busy;
    // emplace leaves a key that is already there alone. With A = "2" passed in and the keys A and
    // B, the result is A = "2" and B empty; after a new choice in the list both are empty.
    for (const auto& key : m_repository.constraint_keys(model))
        m_values.emplace(key, std::string());
    // Clear(true) also destroys the old labels and fields, so the pointers in m_field_controls
    // dangle from here and must be dropped before anything reads them.
    m_field_grid->Clear(true);
    m_field_controls.clear();
    // Label and field are added in turn to fill the grid's two columns, in the key order of the
    // map.
    for (const auto& [key, value] : m_values) {
        m_field_grid->Add(new wxStaticText(this, wxID_ANY, wxString(key.c_str(), wxConvLibc),
                                           wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                          0, wxALIGN_CENTER_VERTICAL);
        auto* field =
            new wxTextCtrl(this, wxID_ANY, wxString(value.c_str(), wxConvLibc), wxDefaultPosition,
                           wxDefaultSize, 0, wxDefaultValidator, "text");
        m_field_grid->Add(field, 1, wxEXPAND);
        m_field_controls[key] = field;
    }
    // The number of fields differs between models, so the dialog is laid out and resized each
    // time.
    m_field_grid->Layout();
    Layout();
    Fit();
}

void OverrideModelDialog::OnOk(wxCommandEvent&) {
    // Each text goes into m_values as it is read, and the first empty one stops the loop with the
    // dialog still open. at() relies on MakeEntryFields having made a field for every key. A model
    // without keys has nothing to fill in and closes at once.
    for (auto& [key, value] : m_values) {
        value = from_locale(m_field_controls.at(key)->GetValue());
        if (value.empty()) {
            wxMessageBox(_("Please fill in all fields"), _("Message"), wxOK, this);
            return;
        }
    }
    EndModal(wxID_OK);
}

void VersionsPage::OnModelOverrideClicked(wxCommandEvent&) {
    const std::string model = m_session.device().value("model", json()).get<std::string>();
    OverrideModelDialog dialog(m_wizard, model, m_session.hardware_revisions(model),
                               m_session.repo());
    // Cancel leaves the session as it was, whatever was typed.
    if (dialog.ShowModal() != wxID_OK)
        return;

    {
        // The same progress and questions as discovery's checks; Retry checks again.
        auto progress = make_search_progress(m_wizard, wxGetTranslation(kOverrideChecking));
        // The questions use the progress window, so both live in this block. The window is gone
        // before refused documents are reported.
        const korvan::update::Questions questions = connection_questions(m_wizard, progress.get());
        m_session.override_model(dialog.GetSelectedItem(), dialog.m_values, &questions);
    }
    if (m_hooks.report_refused)
        m_hooks.report_refused();  // a model's own documents are fetched only now
    // Comes after the override, so that the page shows the packages matched for the new model.
    UpdateVersionsDialog();
}
