#pragma once
// The dialog in which the user says which catalog model the device is and
// which hardware revision each constrained component has.
#include <wx/dialog.h>

#include <map>
#include <string>

class Repo;
class wxFlexGridSizer;
class wxListBox;
class wxTextCtrl;

class OverrideModelDialog : public wxDialog {
public:
    OverrideModelDialog(wxWindow* parent, const std::string& model,
                        const std::map<std::string, std::string>& values, Repo& repo);
    ~OverrideModelDialog() override;

    // The model selected in the list; empty when none is.
    std::string GetSelectedItem() const;
    void OnItemSelected(wxCommandEvent& event);
    // Rebuilds the fields for the hardware keys of `model`.
    void MakeEntryFields(const std::string& model);
    void OnOk(wxCommandEvent& event);

    std::string m_model;
    // Hardware key -> revision text; read by the caller after OK.
    std::map<std::string, std::string> m_values;
    Repo& m_repository;
    wxListBox* m_model_list = nullptr;
    wxFlexGridSizer* m_field_grid = nullptr;
    std::map<std::string, wxTextCtrl*> m_field_controls;
};
