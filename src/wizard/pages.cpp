// The wizard pages named by the catalog, built once and linked in list
// order: the greeting (HTML) page here, the versions and the programming page
// in classes of their own.
#include <spdlog/spdlog.h>
#include <wx/html/htmlwin.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "catalog/json_multiline.h"
#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "transfer/url.h"
#include "wizard/accessible.h"
#include "wizard/gui.h"
#include "wizard/page_heading.h"
#include "wizard/programming_page.h"
#include "wizard/version.h"
#include "wizard/versions_page.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;
using nlohmann::json;

namespace {

// The maker's page about this program, behind the version link.
constexpr const char* kProductPage = "https://www.korvan.example/support/korvan-updater";
// The build's own version fills the label, so that it never differs from
// --version or the package.
constexpr const char* kVersionLabel = wxTRANSLATE("Version %s");
constexpr const char* kNotice =
    wxTRANSLATE("Copyright \u00a9 Korvan Audio. Firmware for Korvan devices only.");

// Only addresses a browser or mail program is meant for leave the program.
bool is_browser_url(const std::string& url) {
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return url.find(':') != std::string::npos &&
           (scheme == "http" || scheme == "https" || scheme == "mailto");
}

std::string text_of(const json& entry, const char* key) {
    return json_utils::to<std::string>(entry.at(key));
}

// A text the user reads, in the user's language where the catalog gives it so.
std::string shown_text_of(const json& entry, const char* key) {
    return json_utils::to<std::string>(korvan::catalog::text_in_user_language(entry.at(key)));
}

}  // namespace

void add_page_heading(wxWindow* page, wxSizer* sizer, const json& entry) {
    sizer->Add(new wxStaticText(page, wxID_ANY, to_wx(shown_text_of(entry, "title"))), 0,
               wxEXPAND | wxLEFT | wxRIGHT, 10);
    sizer->Add(new wxStaticLine(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL,
                                "staticLine"),
               0, wxEXPAND | wxTOP | wxBOTTOM, 5);
}

void make_bold(wxWindow* window) {
    wxFont font = window->GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    window->SetFont(font);
}

wxWizardPage* App::UpdateWizardPages(const json& pages) {
    if (pages.empty())
        return nullptr;
    if (!m_wizard)
        throw std::logic_error("wizard pages need the wizard");

    wxWizardPageSimple* first = nullptr;
    wxWizardPageSimple* previous = nullptr;
    for (const auto& entry : pages) {
        const std::string id = text_of(entry, "id");
        wxWizardPageSimple* page = nullptr;
        if (auto known = m_pages.find(id); known != m_pages.end()) {
            page = known->second;
        } else {
            // Kept only once built, so that a page whose entry is broken is
            // not offered again as if it were complete.
            using Fresh = std::unique_ptr<wxWizardPageSimple, void (*)(wxWizardPageSimple*)>;
            auto destroy = [](wxWizardPageSimple* p) { p->Destroy(); };
            const std::string type = text_of(entry, "type");
            Fresh fresh(nullptr, destroy);
            if (type == "versions") {
                VersionsPage::Hooks hooks;
                hooks.link_pages = [this](const json& list) { UpdateWizardPages(list); };
                hooks.report_refused = [this] { ReportRefusedDocuments(); };
                auto* versions = new VersionsPage(m_wizard, entry, m_session, std::move(hooks));
                fresh = Fresh(versions, destroy);
                m_versions_page = versions;
            } else if (type == "programming") {
                auto* programming = new ProgrammingPage(m_wizard, entry, m_session);
                fresh = Fresh(programming, destroy);
                m_programming_page = programming;
            } else {
                fresh = Fresh(new wxWizardPageSimple(m_wizard), destroy);
                if (type == "html")
                    BuildHtmlPage(fresh.get(), entry);
            }
            page = fresh.release();
            m_pages[id] = page;
            // Every page goes into the page area, not only the first: the
            // area counts as hidden (and collapses, pulling the buttons over
            // the page) when none of its pages is shown, and any relayout of
            // the wizard, such as a label changing size, would do that.
            m_wizard->GetPageAreaSizer()->Add(page);
            // The page area marks a page it takes as shown, for its layout,
            // and takes that back only when the wizard starts. A page added
            // later would count as shown already, so showing it on its first
            // visit would do nothing and leave it blank; its window is hidden.
            if (m_wizard->IsShown())
                page->wxWindowBase::Show(false);
        }
        if (previous) {
            previous->SetNext(page);
            page->SetPrev(previous);
        } else {
            first = page;
        }
        previous = page;
    }
    return first;
}

void App::BuildHtmlPage(wxWizardPageSimple* page, const json& entry) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    page->SetSizer(sizer);  // owned by the page at once, also if the entry is broken
    add_page_heading(page, sizer, entry);

    auto* html = new wxHtmlWindow(page, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                  wxHW_SCROLLBAR_AUTO | wxHW_NO_SELECTION, "htmlWindow");
    html->SetMinSize(wxSize(580, 280));
    const wxFont gui = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    html->SetStandardFonts(gui.GetPointSize() + 3, gui.GetFaceName(), wxEmptyString);
    html->SetBackgroundColour(page->GetBackgroundColour());
    html->SetBackgroundStyle(wxBG_STYLE_PAINT);
    html->SetPage(to_wx(
        json_utils::multiline_string(korvan::catalog::text_in_user_language(entry.at("text")))));
    // Drawn by the program: a screen reader reads the page's title and its text.
    set_accessible(html, to_wx(shown_text_of(entry, "title")), AccessibleRole::document,
                   html->ToText());
    // The page is a small window, not a browser: links go to the user's browser.
    html->Bind(wxEVT_HTML_LINK_CLICKED, [this](wxHtmlLinkEvent& event) {
        const std::string href = from_wx(event.GetLinkInfo().GetHref());
        if (!is_browser_url(href)) {
            SPDLOG_WARN("link to {} not opened: not a web or mail address", href);
            return;
        }
        SPDLOG_INFO("opening {} in the browser", href);
        if (!m_open_in_browser(href))
            SPDLOG_WARN("the browser could not be started for {}", href);
    });
    sizer->Add(html, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);

    sizer->AddStretchSpacer(1);
    sizer->Add(
        create_hyperlink(page, wxString::Format(wxGetTranslation(kVersionLabel), KORVAN_VERSION),
                         kProductPage),
        0, wxLEFT, 25);
    sizer->Add(new wxStaticText(page, wxID_ANY, wxGetTranslation(to_wx(kNotice))), 0, wxLEFT, 25);
    sizer->AddSpacer(5);
    sizer->SetSizeHints(page);  // fit the page to its content
}
