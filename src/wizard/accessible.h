#pragma once
// What a screen reader is told of the controls the program draws itself:
// the toolkit's own controls name themselves, a drawn one has neither name
// nor role unless it is given them here.
#include <wx/stattext.h>
// After wx/stattext.h, which it would otherwise keep from declaring wxStaticText.
#include <wx/generic/stattextg.h>

#include <optional>

class wxWindow;

// What a control is to a screen reader.
enum class AccessibleRole { label, link, document, progress };

// Gives `window` the name and role a screen reader reads (no role: the
// toolkit's own stays); `description`, when not empty, is read after the
// name. Does nothing where the toolkit has no accessibility interface.
void set_accessible(wxWindow* window, const wxString& name,
                    std::optional<AccessibleRole> role = std::nullopt,
                    const wxString& description = wxString());

// Says that `window` is labelled by `label`: a screen reader reads the
// label's text as the window's name.
void set_accessible_label(wxWindow* window, wxWindow* label);

// A text drawn by the program itself (a new text only repaints it) that a
// screen reader reads as a label with that text.
class ReadableStaticText : public wxGenericStaticText {
public:
    ReadableStaticText(wxWindow* parent, const wxString& label, long style = 0);
    void SetLabel(const wxString& label) override;
};
