// Small pieces shared by the pages and dialogs: links, icons, fallbacks.
#include <wx/hyperlink.h>
#include <wx/icon.h>

#include "wizard/accessible.h"
#include "wizard/gui.h"
#include "wizard/wx_text.h"

namespace {
#include "wizard/icon16.xpm"
#include "wizard/icon32.xpm"
}  // namespace

wxIconBundle GetAppIcons() {
    wxIconBundle icons;
    icons.AddIcon(wxIcon(korvan_icon16_xpm));
    icons.AddIcon(wxIcon(korvan_icon32_xpm));
    return icons;
}

wxGenericHyperlinkCtrl* create_hyperlink(wxWindow* parent, const wxString& label,
                                         const std::string& url) {
    auto* link =
        new wxGenericHyperlinkCtrl(parent, wxID_ANY, label, wxEmptyString, wxDefaultPosition,
                                   wxDefaultSize, wxHL_DEFAULT_STYLE, "hyperlink");
    // Same blue before and after a visit: the links point at things like the
    // log file, which are not "read" once opened.
    const wxColour blue(0, 0, 255, wxALPHA_OPAQUE);
    link->SetNormalColour(blue);
    link->SetVisitedColour(blue);
    wxFont font = link->GetFont();
    font.SetUnderlined(true);
    link->SetFont(font);
    link->SetURL(korvan::app::to_wx(url));
    set_accessible(link, label, AccessibleRole::link);
    return link;
}

std::string value_or(const std::string& value, const std::string& fallback) {
    return value.empty() ? fallback : value;
}
