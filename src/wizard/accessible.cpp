/*
 * Hands names, roles, descriptions and label relations to ATK when built for GTK; on other
 * platforms the two free functions do nothing. set_accessible gathers the widgets behind a window
 * and writes to each of them. ReadableStaticText calls it when made and again on SetLabel, so that
 * the text read aloud follows the text drawn.
 */
#include "wizard/accessible.h"

#include <wx/dataview.h>
#include <wx/window.h>

#include <vector>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace {

#ifdef __WXGTK__
AtkObject* accessible_of(wxWindow* window) {
    GtkWidget* widget = window ? static_cast<GtkWidget*>(window->GetHandle()) : nullptr;
    return widget ? gtk_widget_get_accessible(widget) : nullptr;
}

// The widgets of `window` a screen reader meets: its outer one and the one
// inside it that takes the focus, where that is another (a scrolled window
// and its canvas, a table's scroll pane and its tree).
std::vector<AtkObject*> accessibles_of(wxWindow* window) {
    std::vector<AtkObject*> found;
    if (!window)
        return found;
    GtkWidget* inner = window->m_wxwindow;
    if (auto* table = dynamic_cast<wxDataViewCtrl*>(window))
        inner = table->GtkGetTreeView();
    // The inner widget may be null or share the outer one's accessible; either way the list ends
    // up with one entry, which set_accessible takes as leave to set the role on it.
    for (GtkWidget* widget : {static_cast<GtkWidget*>(window->GetHandle()), inner})
        if (widget && (found.empty() || gtk_widget_get_accessible(widget) != found.front()))
            found.push_back(gtk_widget_get_accessible(widget));
    return found;
}

AtkRole atk_role(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::link:
            return ATK_ROLE_LINK;
        case AccessibleRole::document:
            return ATK_ROLE_DOCUMENT_FRAME;
        case AccessibleRole::progress:
            return ATK_ROLE_PROGRESS_BAR;
        case AccessibleRole::label:
        default:
            return ATK_ROLE_LABEL;
    }
}
#endif

}  // namespace

void set_accessible(wxWindow* window, const wxString& name, std::optional<AccessibleRole> role,
                    const wxString& description) {
#ifdef __WXGTK__
    const std::vector<AtkObject*> accessibles = accessibles_of(window);
    for (AtkObject* accessible : accessibles) {
        // The outer widget of a pair keeps its own role (a scroll pane).
        if (role && (accessibles.size() == 1 || accessible != accessibles.front()))
            atk_object_set_role(accessible, atk_role(*role));
        // A label such as "&Retry" is named "Retry", without the marker of its shortcut key.
        atk_object_set_name(accessible, wxControl::RemoveMnemonics(name).utf8_str());
        // An empty description leaves one set by an earlier call in place.
        if (!description.empty())
            atk_object_set_description(accessible, description.utf8_str());
    }
#else
    (void)window;
    (void)name;
    (void)role;
    (void)description;
#endif
}

void set_accessible_label(wxWindow* window, wxWindow* label) {
#ifdef __WXGTK__
    AtkObject* target = accessible_of(window);
    AtkObject* source = accessible_of(label);
    if (!target || !source)
        return;
    // ATK keeps a relation on the object it is added to, so both directions are entered, one on
    // each object.
    atk_object_add_relationship(target, ATK_RELATION_LABELLED_BY, source);
    atk_object_add_relationship(source, ATK_RELATION_LABEL_FOR, target);
#else
    (void)window;
    (void)label;
#endif
}

ReadableStaticText::ReadableStaticText(wxWindow* parent, const wxString& label, long style)
    : wxGenericStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, style) {
    // A virtual call made while the base is being constructed would not reach the SetLabel below,
    // so the first text is passed on here.
    set_accessible(this, label, AccessibleRole::label);
}

void ReadableStaticText::SetLabel(const wxString& label) {
    wxGenericStaticText::SetLabel(label);
    set_accessible(this, label, AccessibleRole::label);
}
