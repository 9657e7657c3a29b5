// Building and linking the wizard pages, the local-network prompt and the
// download step's use of the component table.
#include <gtest/gtest.h>
#include <wx/dataview.h>
#include <wx/gauge.h>
#include <wx/html/htmlwin.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <stdexcept>

#include "support/temp_dir.h"
#include "test_app.h"
#include "transfer/md5.h"
#include "transfer/url.h"
#include "wizard/local_network.h"
#include "wizard/programming_page.h"
#include "wizard/version.h"
#include "wizard/versions_page.h"
#include "wx_test_env.h"

namespace {

using korvan::test::ExpectDialog;
using korvan::test::PrivateTemp;
using korvan::test::TestApp;
using json = nlohmann::json;

// Makes one entry of a page list. Only the html type gets a text array;
// BrokenEntryIsNotKeptAsAPage erases that key to get an entry that cannot be built.
json page(const std::string& id, const std::string& type) {
    json entry = {{"id", id}, {"type", type}, {"title", "Title of " + id}};
    if (type == "html")
        entry["text"] = json::array({"<p>" + id + "</p>"});
    return entry;
}

// The ids of the chain that starts at `first`, following the next links.
std::vector<std::string> chain(TestApp& app, wxWizardPage* first) {
    std::vector<std::string> ids;
    // The limit counts collected ids, so links that loop through known pages end the walk at ten
    // ids instead of hanging the test. A page missing from m_pages adds no id, which shows up as a
    // gap in the compared list.
    for (wxWizardPage* p = first; p && ids.size() < 10; p = p->GetNext()) {
        for (const auto& [id, known] : app.m_pages) {
            if (known == p)
                ids.push_back(id);
        }
    }
    return ids;
}

// Gives each test its own app with a wizard but no pages yet; every test passes its own list to
// UpdateWizardPages. The app object is constructed with the fixture, before SetUp runs, so
// creating the wizard is left until after the toolkit check.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        KORVAN_REQUIRE_TOOLKIT();
        m_app.MakeWizard();
    }
    // Declared ahead of m_app so that it is constructed first and destroyed last, and is in place
    // for the app's whole life.
    PrivateTemp m_temp;
    TestApp m_app{"{}"};
};

TEST_F(Pages, SameListTwiceChangesNothing) {
    const json pages = {page("greeting", "html"), page("versions", "versions"),
                        page("programming", "programming")};
    wxWizardPage* first = m_app.UpdateWizardPages(pages);
    // A copy, not a reference: the second update is compared with the page pointers of the first.
    // Equal maps therefore mean the same page objects were kept, not equal ones built anew.
    const auto built = m_app.m_pages;
    auto* programming = m_app.programming_page();
    EXPECT_EQ(m_app.UpdateWizardPages(pages), first);
    EXPECT_EQ(m_app.m_pages, built);
    EXPECT_EQ(m_app.programming_page(), programming);
    EXPECT_EQ(chain(m_app, first),
              (std::vector<std::string>{"greeting", "versions", "programming"}));
    EXPECT_EQ(first->GetPrev(), nullptr);
    EXPECT_EQ(built.at("programming")->GetPrev(), built.at("versions"));
}

TEST_F(Pages, InsertedPageIsLinkedBetweenItsNeighbours) {
    m_app.UpdateWizardPages(json::array({page("greeting", "html"), page("versions", "versions"),
                                         page("programming", "programming")}));
    // The second call passes the whole new list, not just the addition. The inserted page changes
    // links on both sides: versions must now lead to notes, and programming's back link must move
    // from versions to notes.
    wxWizardPage* first = m_app.UpdateWizardPages(
        json::array({page("greeting", "html"), page("versions", "versions"), page("notes", "html"),
                     page("programming", "programming")}));
    EXPECT_EQ(chain(m_app, first),
              (std::vector<std::string>{"greeting", "versions", "notes", "programming"}));
    EXPECT_EQ(m_app.m_pages.at("programming")->GetPrev(), m_app.m_pages.at("notes"));
    EXPECT_EQ(m_app.m_pages.at("notes")->GetPrev(), m_app.m_pages.at("versions"));
}

TEST_F(Pages, PageBuiltAfterTheWizardStartedShowsOnItsFirstVisit) {
    wxWizardPage* first =
        m_app.UpdateWizardPages(json::array({page("greeting", "html"), page("versions", "versions"),
                                             page("programming", "programming")}));
    bool shown = false;
    wxTEST_DIALOG(m_app.m_wizard->RunWizard(first), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                      // The callback stands in for the modal loop, so the wizard has to be shown
                      // here before page visibility means anything.
                      wizard->Show();
                      // A device model's own page list, with a page the first list has not.
                      m_app.UpdateWizardPages(
                          json::array({page("greeting", "html"), page("versions", "versions"),
                                       page("notes", "html"), page("programming", "programming")}));
                      wxWizardPage* notes = m_app.m_pages.at("notes");
                      // Bound before ShowPage, or the event of the first visit would be missed.
                      // Skip lets the page's other handlers see the event too.
                      notes->Bind(wxEVT_SHOW, [&](wxShowEvent& event) {
                          // Once true, the flag stays true: a later hide event carries IsShown()
                          // == false and must not undo the result.
                          shown = shown || event.IsShown();
                          event.Skip();
                      });
                      wizard->ShowPage(notes);
                      korvan::test::save_screenshot(wizard, "page-built-later");
                      return wxID_CANCEL;
                  }));
    EXPECT_TRUE(shown) << "the page stayed hidden on its first visit";
}

TEST_F(Pages, CatalogLinksOpenInTheBrowserOnly) {
    json greeting = page("greeting", "html");
    greeting["text"] = json::array({"<p><a href=\"https://korvan.example/manual\">manual</a></p>"});
    m_app.UpdateWizardPages(json::array({greeting}));
    auto* html = dynamic_cast<wxHtmlWindow*>(
        wxWindow::FindWindowByName("htmlWindow", m_app.m_pages.at("greeting")));
    ASSERT_NE(html, nullptr);
    std::vector<std::string> opened;
    // Replaces the real browser call with a recorder, so the test starts no outside program and
    // can compare exactly what was handed over.
    m_app.m_open_in_browser = [&](const std::string& url) {
        opened.push_back(url);
        return true;
    };
    // The handler is called directly, without mouse events. Of the five links only the https and
    // mailto ones may reach the recorder. The capitals in MAILTO check that the scheme is matched
    // regardless of case and that the address is passed on unchanged.
    for (const char* href : {"https://korvan.example/manual", "MAILTO:support@korvan.example",
                             "file:///etc/passwd", "javascript:alert(1)", "#top"})
        html->OnHTMLLinkClicked(wxHtmlLinkInfo(href));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://korvan.example/manual",
                                                "MAILTO:support@korvan.example"}));
    // The small window itself never went anywhere.
    EXPECT_TRUE(html->GetOpenedPage().empty()) << html->GetOpenedPage();
}

TEST_F(Pages, TheGreetingShowsTheBuildsVersion) {
    m_app.UpdateWizardPages(json::array({page("greeting", "html")}));
    auto* link = dynamic_cast<wxGenericHyperlinkCtrl*>(
        wxWindow::FindWindowByName("hyperlink", m_app.m_pages.at("greeting")));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->GetLabel(), wxString("Version ") + KORVAN_VERSION);
}

TEST_F(Pages, UnknownTypeGivesAnEmptyPageInTheChain) {
    wxWizardPage* first =
        m_app.UpdateWizardPages(json::array({page("greeting", "html"), page("odd", "slideshow")}));
    EXPECT_EQ(chain(m_app, first), (std::vector<std::string>{"greeting", "odd"}));
    EXPECT_TRUE(m_app.m_pages.at("odd")->GetChildren().empty());
    // An empty array and a null value both give no first page, and neither throws.
    EXPECT_EQ(m_app.UpdateWizardPages(json::array()), nullptr);
    EXPECT_EQ(m_app.UpdateWizardPages(json()), nullptr);
}

TEST_F(Pages, BrokenEntryIsNotKeptAsAPage) {
    json broken = page("greeting", "html");
    broken.erase("text");
    EXPECT_THROW(m_app.UpdateWizardPages(json::array({broken})), json::exception);
    // A page left under this id would do harm later: known ids are reused rather than rebuilt, as
    // SameListTwiceChangesNothing shows.
    EXPECT_EQ(m_app.m_pages.count("greeting"), 0u);
    EXPECT_THROW(m_app.UpdateWizardPages(json::array({{{"id", "x"}, {"type", "html"}}})),
                 json::exception);
}

TEST_F(Pages, ControlsOfTheVersionsAndProgrammingPages) {
    m_app.UpdateWizardPages(
        json::array({page("versions", "versions"), page("programming", "programming")}));
    ASSERT_NE(m_app.versions_page(), nullptr);
    ASSERT_NE(m_app.programming_page(), nullptr);
    const wxDataViewListCtrl* list = m_app.versions_page()->m_component_list;
    const char* columns[] = {"Update", "Component", "From", "To", "File"};
    ASSERT_EQ(list->GetColumnCount(), 5u);
    // The order matters as well as the titles: the download test reads and sets the tick by column
    // number, with Update as column 0.
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(list->GetColumn(i)->GetTitle(), columns[i]);
    const ProgrammingPage& programming = *m_app.programming_page();
    EXPECT_EQ(programming.m_gauge->GetRange(), 1000);
    EXPECT_EQ(programming.m_result_text->GetLabel(),
              wxString(L"\u26A0\uFE0F Do not disconnect or power off the device until the "
                       L"update is complete."));
    // No run has started, so nothing of the report may be visible yet.
    EXPECT_FALSE(programming.m_report_sizer->AreAnyItemsShown());
}

// The table's ticks decide which files the download takes: a tick the user
// changes reaches the session's rows.
TEST_F(Pages, DownloadFollowsTheTicksOfTheComponentTable) {
    m_app.UpdateWizardPages(json::array({page("versions", "versions")}));
    korvan::test::TempDir files;
    const auto path = files.write("fw.bin", "firmware");
    MD5 md5;
    // The sum covers the same 8 bytes that were written to fw.bin, so the entry matches its file.
    md5.update("firmware", 8);
    const json entry = {{"file", "file://" + path.string()}, {"md5", md5.final()}};
    auto& state = m_app.session().state();
    state.packages = {{"1.0", {{"components", json::object()}}}};
    // JSON objects keep their keys sorted, so dsp comes before main and is row 0 of the table.
    // Both components share one file, so only the tick tells them apart.
    state.packages["1.0"]["components"]["dsp"] = json::array({entry});
    state.packages["1.0"]["components"]["main"] = json::array({entry});
    state.device = json::object();
    state.selected = "1.0";
    VersionsPage& versions = *m_app.versions_page();
    // Fills the table from the session state, so packages, device and selection must all be set
    // before it.
    versions.UpdateVersionsDialog();
    ASSERT_EQ(versions.m_component_list->GetItemCount(), 2);
    EXPECT_TRUE(versions.m_component_list->GetToggleValue(0, 0));
    // The setter takes the value first, then row and column; the getter above takes only row and
    // column.
    versions.m_component_list->SetToggleValue(false, 0, 0);
    EXPECT_FALSE(m_app.session().rows()[0].selected);
    // Two rows, one unticked: only main is fetched, so the count is 1.
    EXPECT_EQ(m_app.DownloadSelectedFiles(), 1);
    const json& components = m_app.session().device()["install"]["components"];
    // The unticked component is still listed in the install data, marked as not to be updated,
    // rather than left out.
    EXPECT_EQ(components["dsp"][0]["update"], false);
    // The run is given a copy of the checked bytes, made for it alone.
    const std::filesystem::path staged = components["main"][0]["local_path"].get<std::string>();
    EXPECT_NE(staged, std::filesystem::path(strip_domain("file://" + path.string())));
    EXPECT_EQ(korvan::test::read_file(staged), "firmware");
}

TEST(AppIcons, SixteenAndThirtyTwoPixels) {
    KORVAN_REQUIRE_TOOLKIT();
    const wxIconBundle icons = GetAppIcons();
    // Asserted, not just expected, because the lines below index into the bundle.
    ASSERT_EQ(icons.GetIconCount(), 2u);
    EXPECT_EQ(icons.GetIconByIndex(0).GetSize(), wxSize(16, 16));
    EXPECT_EQ(icons.GetIconByIndex(1).GetSize(), wxSize(32, 32));
}

TEST(LocalNetwork, RetryChecksAgainAndQuitGivesUp) {
    KORVAN_REQUIRE_TOOLKIT();
    // Makes the expectation for one prompt: it checks the texts, then returns the given id as if
    // that button had been pressed.
    auto expect_prompt = [](int answer) {
        return ExpectDialog<wxMessageDialog>([answer](wxMessageDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Local network access required");
            // With its mnemonic, in the toolkit's own marking ("_Retry").
            auto plain = [](wxString label) {
                // GTK marks the mnemonic with an underscore, other ports with an ampersand;
                // mapping one to the other lets a single expected label serve both.
                label.Replace("_", "&");
                return label;
            };
            EXPECT_EQ(plain(dialog->GetOKLabel()), "&Retry");
            EXPECT_EQ(plain(dialog->GetCancelLabel()), "&Quit");
            EXPECT_NE(dialog->GetMessage().utf8_string().find(
                          "System Settings \u2192 Privacy & Security \u2192 Local Network"),
                      std::string::npos);
            return answer;
        });
    };
    int checks = 0;
    bool granted = false;
    // Refused, retried, then granted.
    wxTEST_DIALOG(granted = korvan::app::ensure_local_network_access([&] { return ++checks == 2; }),
                  expect_prompt(wxID_OK));
    EXPECT_TRUE(granted);
    EXPECT_EQ(checks, 2);
    // Refused, then the user quits.
    checks = 0;
    // The check would first succeed on its sixth call, so a count of 1 shows that quitting ends
    // the loop without another check.
    wxTEST_DIALOG(granted = korvan::app::ensure_local_network_access([&] { return ++checks > 5; }),
                  expect_prompt(wxID_CANCEL));
    // The flag was still true from the first half, so false can only come from this call.
    EXPECT_FALSE(granted);
    EXPECT_EQ(checks, 1);
    // This system has no such permission: no dialog at all.
    PrivateTemp temp;
    TestApp app("{}");
    KORVAN_EXPECT_NO_DIALOG(granted = app.EnsureLocalNetworkAccess());
    EXPECT_TRUE(granted);
}

}  // namespace
