// The wizard pages named by the catalog: the greeting (HTML) page, the
// versions page and the programming page.
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dataview.h>
#include <wx/gauge.h>
#include <wx/gbsizer.h>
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
#include "transfer/url.h"
#include "wizard/gui.h"
#include "wizard/version.h"
#include "wizard/wx_text.h"

using korvan::app::from_wx;
using korvan::app::to_wx;
using korvan::app::tr;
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

// The title and the line below it, common to every page.
void add_heading(wxWindow* page, wxSizer* sizer, const json& entry) {
    sizer->Add(new wxStaticText(page, wxID_ANY, to_wx(text_of(entry, "title"))), 0,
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

}  // namespace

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
            std::unique_ptr<wxWizardPageSimple, void (*)(wxWizardPageSimple*)> fresh(
                new wxWizardPageSimple(m_wizard), [](wxWizardPageSimple* p) { p->Destroy(); });
            const std::string type = text_of(entry, "type");
            if (type == "html")
                BuildHtmlPage(fresh.get(), entry);
            else if (type == "versions")
                BuildVersionsPage(fresh.get(), entry);
            else if (type == "programming")
                BuildProgrammingPage(fresh.get(), entry);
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
    add_heading(page, sizer, entry);

    auto* html = new wxHtmlWindow(page, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                  wxHW_SCROLLBAR_AUTO | wxHW_NO_SELECTION, "htmlWindow");
    html->SetMinSize(wxSize(580, 280));
    const wxFont gui = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    html->SetStandardFonts(gui.GetPointSize() + 3, gui.GetFaceName(), wxEmptyString);
    html->SetBackgroundColour(page->GetBackgroundColour());
    html->SetBackgroundStyle(wxBG_STYLE_PAINT);
    html->SetPage(to_wx(json_utils::multiline_string(entry.at("text"))));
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

void App::BuildVersionsPage(wxWizardPageSimple* page, const json& entry) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    page->SetSizer(sizer);  // owned by the page at once, also if the entry is broken
    add_heading(page, sizer, entry);

    auto* grid = new wxGridBagSizer(5, 10);
    const int cell = wxEXPAND | wxALIGN_CENTER_VERTICAL;
    auto label = [&](const wxString& text, int row) {
        grid->Add(new wxStaticText(page, wxID_ANY, text), wxGBPosition(row, 0), wxGBSpan(1, 1),
                  cell);
    };
    auto value = [&](int row, int columns = 1) {
        auto* text = new wxStaticText(page, wxID_ANY, wxEmptyString);
        grid->Add(text, wxGBPosition(row, 1), wxGBSpan(1, columns), cell);
        return text;
    };

    label(_("Device model:"), 0);
    m_model_text = value(0);
    make_bold(m_model_text);
    m_override_button = new wxButton(page, wxID_ANY, _("Override model..."));
    grid->Add(m_override_button, wxGBPosition(0, 2), wxGBSpan(1, 1), cell);

    label(_("Current version:"), 1);
    m_current_version_text = value(1);
    make_bold(m_current_version_text);

    label(_("New version:"), 2);
    m_new_version_text = value(2);
    make_bold(m_new_version_text);
    m_new_version_text->SetMinSize(wxSize(210, -1));
    m_version_button = new wxButton(page, wxID_ANY, _("Choose version..."));
    grid->Add(m_version_button, wxGBPosition(2, 2), wxGBSpan(1, 1), cell);

    grid->Add(0, 30, wxGBPosition(3, 0));

    label(_("Status:"), 4);
    m_status_text = value(4, 3);

    m_details_pane = new wxCollapsiblePane(
        page, wxID_ANY, _("Show update details"), wxDefaultPosition, wxDefaultSize,
        wxTAB_TRAVERSAL | wxNO_BORDER, wxDefaultValidator, "collapsiblePane");
    wxWindow* pane = m_details_pane->GetPane();
    auto* pane_sizer = new wxBoxSizer(wxVERTICAL);
    m_component_list =
        new wxDataViewListCtrl(pane, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_ROW_LINES);
    m_component_list->SetMinSize(wxSize(-1, 110));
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
    grid->Add(m_details_pane, wxGBPosition(5, 0), wxGBSpan(1, 3), wxEXPAND | wxALIGN_BOTTOM);

    m_override_button->Bind(wxEVT_BUTTON, &App::OnModelOverrideClicked, this);
    m_version_button->Bind(wxEVT_BUTTON, &App::OnVersionChangeClicked, this);
    m_details_pane->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED,
                         [this](wxCollapsiblePaneEvent&) { UpdateVersionsDialog(); });

    grid->AddGrowableCol(1);
    grid->AddGrowableRow(5);
    sizer->Add(grid, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 25);
    sizer->SetSizeHints(page);  // fit the page to its content
}

void App::BuildProgrammingPage(wxWizardPageSimple* page, const json& entry) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    page->SetSizer(sizer);  // owned by the page at once, also if the entry is broken
    add_heading(page, sizer, entry);

    auto* inner = new wxBoxSizer(wxVERTICAL);
    m_step_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
    make_bold(m_step_text);
    inner->Add(m_step_text, 0, wxEXPAND | wxALL, 0);
    m_detail_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
    inner->Add(m_detail_text, 0, wxEXPAND | wxTOP, 20);
    m_gauge = new wxGauge(page, wxID_ANY, 1000, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
                          wxDefaultValidator, "gauge");
    inner->Add(m_gauge, 0, wxEXPAND | wxTOP | wxBOTTOM, 5);
    // What became of each component, shown when a run ends.
    m_summary_text = new wxStaticText(page, wxID_ANY, wxEmptyString);
    inner->Add(m_summary_text, 0, wxEXPAND | wxTOP, 10);
    m_summary_text->Hide();
    m_result_text = new wxStaticText(
        page, wxID_ANY,
        tr("\u26A0\uFE0F Do not disconnect or power off the device until the update is complete."));
    inner->Add(m_result_text, 0, wxEXPAND | wxTOP, 20);

    m_report_sizer = new wxBoxSizer(wxHORIZONTAL);
    m_report_sizer->Add(
        new wxStaticText(page, wxID_ANY, _("If you think this is a bug, please send us the ")), 0,
        wxALIGN_CENTER_VERTICAL);
    m_log_link = create_hyperlink(page, _("log file"), path_to_file_url(log_file_path()));
    m_report_sizer->Add(m_log_link, 0, wxALIGN_CENTER_VERTICAL);
    m_report_sizer->Add(new wxStaticText(page, wxID_ANY, "."), 0, wxALIGN_CENTER_VERTICAL);
    inner->Add(m_report_sizer, 0, wxEXPAND | wxTOP, 20);
    inner->Hide(m_report_sizer);

    sizer->Add(inner, 1, wxEXPAND | wxALL, 30);
}
