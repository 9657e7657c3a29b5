// Start-up as the user sees it: catalog, wizard title and pages, the log
// file, and the runtime-error dialog for failures at start and in handlers.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/config_json.h"
#include "catalog_sign/signing.h"
#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "test_app.h"
#include "transfer/url.h"
#include "wizard/catalog_problem_dialog.h"
#include "wizard/startup_progress.h"
#include "wx_test_env.h"

namespace {

using korvan::test::ExpectDialog;
using korvan::test::PrivateTemp;
using korvan::test::TestApp;

// The catalog a test builds into the program: its own pages and one include.
std::string catalog_including(const std::string& url) {
    // The two raw strings break off inside the quotes of the include entry, so url lands in the
    // JSON as it stands, with no escaping. It must not hold a quote or a backslash. The text also
    // carries a comment, so the catalog parser has to accept comments.
    return R"({
        /* built into the test program */
        "toolname": "Built-in tool",
        "pages": [ { "id": "greeting", "type": "html", "title": "Built-in", "text": "built-in" } ],
        "#include": [ ")" +
           url + R"(" ]
    })";
}

// This catalog has the page id "greeting" in common with the built-in one but differs in title and
// text, so a test can tell which of the two won.
const char* const kServedCatalog = R"({
    "toolname": "Lab Updater",
    "pages": [
        { "id": "greeting", "type": "html", "title": "Step 1 of 3: Connect device",
          "text": [ "<p>First line of the greeting.</p>", "<p>Second line.</p>" ] },
        { "id": "versions", "type": "versions", "title": "Step 2 of 3: Select firmware package" },
        { "id": "programming", "type": "programming", "title": "Step 3 of 3: Updating device" }
    ]
})";

std::string html_text_of(wxWindow* page) {
    // The search is limited to the descendants of page, so the text of another wizard page is not
    // picked up. If there is no such window, the placeholder makes the caller's text comparison
    // fail instead of dereferencing null.
    auto* html = dynamic_cast<wxHtmlWindow*>(wxWindow::FindWindowByName("htmlWindow", page));
    return html ? html->ToText().utf8_string() : "(no HTML window)";
}

// Checks the runtime-error dialog and answers it with OK.
ExpectDialog<wxDialog> expect_runtime_error(std::function<wxWindow*()> parent,
                                            const std::string& message,
                                            const std::string& screenshot = {}) {
    // The closure runs only when the dialog opens, after this function has returned, so it
    // captures by copy. The parent is a function for the same reason: the wizard it may name does
    // not exist yet when the expectation is built.
    return ExpectDialog<wxDialog>([=](wxDialog* dialog) {
        EXPECT_EQ(dialog->GetTitle(), "Runtime error");
        EXPECT_EQ(dialog->GetParent(), parent());
        bool found = false;
        // Only direct children are examined and the whole label must match, so a message that the
        // dialog wraps over several lines would not be found here.
        for (wxWindow* child : dialog->GetChildren()) {
            if (auto* text = dynamic_cast<wxStaticText*>(child))
                found = found || text->GetLabel().utf8_string() == message;
        }
        EXPECT_TRUE(found) << "message \"" << message << "\" not shown";
        EXPECT_GE(dialog->GetSize().GetWidth(), 380);
        // Equal minimum and current sizes mean the user cannot shrink the dialog below the size at
        // which its text fits.
        EXPECT_EQ(dialog->GetMinSize(), dialog->GetSize());
        EXPECT_NE(wxWindow::FindWindowByName("hyperlink", dialog), nullptr);
        if (!screenshot.empty())
            korvan::test::save_screenshot(dialog, screenshot);
        return wxID_OK;
    });
}

TEST(Startup, LoadsTheCatalogOverHttpAndShowsItsPages) {
    KORVAN_REQUIRE_NETNS();
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    korvan::test::TempDir served;
    served.write("catalog.json", kServedCatalog);
    // Over plain http the catalog must be signed by a key the program trusts.
    const auto key = catalog_signing::generate_key_pair();
    // The signature is served beside the catalog under the same name plus ".sig" and covers
    // exactly the bytes of kServedCatalog. Writing different bytes to either file would make the
    // load fail.
    served.write("catalog.json.sig", catalog_signing::sign(key.private_pem, kServedCatalog));
    korvan::test::HttpServer server(served.path());

    TestApp app(catalog_including(server.url("/catalog.json")));
    // The trusted keys and the trust directory have to be set between construction and OnInit,
    // because OnInit is what loads and checks the catalog.
    app.m_trusted_keys = {{"test", key.public_pem}};
    app.m_trust_config_dir = temp.dir().path();
    // Declared after app, so it is destroyed first, while the app it points to still exists.
    korvan::test::AppInstanceGuard guard(&app);
    // Starts as true so that the false expected below can only have come from OnInit.
    bool result = true;
    // The expectations are consumed in the order listed, and one left over fails the test. Each
    // handler takes the place of the dialog's modal loop, and its return value becomes the result
    // of ShowModal.
    wxTEST_DIALOG(
        result = app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
            // The built-in catalog says "Built-in tool", so this title shows that the included
            // document overrides the one that includes it.
            EXPECT_EQ(wizard->GetTitle(), "Lab Updater");
            wxWizardPage* page = wizard->GetCurrentPage();
            EXPECT_EQ(page, app.m_pages.at("greeting"));
            const std::string shown = html_text_of(page);
            const auto line1 = shown.find("First line of the greeting.");
            const auto line2 = shown.find("Second line.");
            // Both positions are compared with npos first, since npos is the largest value: with
            // the second line missing, line1 < line2 alone would still hold.
            EXPECT_TRUE(line1 != std::string::npos && line2 != std::string::npos && line1 < line2)
                << shown;
            korvan::test::save_screenshot(wizard, "page-greeting");
            // The pages follow the catalog's order.
            EXPECT_EQ(page->GetNext(), app.m_pages.at("versions"));
            EXPECT_EQ(page->GetNext()->GetNext(), app.m_pages.at("programming"));
            // The chain ends after three pages, so the built-in page was replaced by the served
            // one of the same id and not added to the list.
            EXPECT_EQ(page->GetNext()->GetNext()->GetNext(), nullptr);
            wizard->ShowPage(page->GetNext());
            // A relayout (a label that changes size causes one) must keep
            // the buttons below the page.
            wizard->Layout();
            // Both positions are relative to the wizard, so they can be compared directly: the top
            // of the Next button must lie below the last pixel row of the page.
            EXPECT_GT(wizard->FindWindow(wxID_FORWARD)->GetPosition().y,
                      page->GetNext()->GetRect().GetBottom());
            korvan::test::save_screenshot(wizard, "page-versions");
            wizard->ShowPage(page->GetNext()->GetNext());
            korvan::test::save_screenshot(wizard, "page-programming");
            return wxID_CANCEL;
        }),
        // The programming page starts the update run; without a device
        // record it has nothing to program and ends in the failure path.
        ExpectDialog<wxMessageDialog>([](wxMessageDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Update failed");
            return wxID_OK;
        }));
    // OnInit returns false even after a good start: the wizard has already run and closed inside
    // it, and false tells wxWidgets not to enter the main event loop.
    EXPECT_FALSE(result);
    EXPECT_EQ(app.m_wizard, nullptr);

    const std::string log = korvan::test::read_file(App::log_file_path());
    EXPECT_NE(log.find("catalog loaded"), std::string::npos) << log;
    // Pins the level and the source file of a log entry. The text stops at the colon, so whatever
    // follows the file name may change without breaking the test.
    EXPECT_NE(log.find("] [info] [gui.cpp:"), std::string::npos) << log;
}

// The catalog text with one device model, so that the wizard can update something.
const char* const kCatalogWithModel = R"({
    "toolname": "Lab Updater",
    "pages": [ { "id": "greeting", "type": "html", "title": "Loaded", "text": "loaded" } ],
    "devices": { "M": {} }
})";

// The labels of the static texts named `name` in `dialog`, in order, as one
// line each (wrapping breaks them where a space was).
std::vector<std::string> texts_named(wxWindow* dialog, const wxString& name) {
    std::vector<std::string> texts;
    for (wxWindow* child : dialog->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child); text && text->GetName() == name) {
            // RemoveMnemonics undoes the ampersand markup of labels, so the result can be compared
            // with plain text, for instance with a URL.
            wxString label = wxControl::RemoveMnemonics(text->GetLabel());
            label.Replace("\n", " ");
            texts.push_back(label.utf8_string());
        }
    return texts;
}

// Lets a slow load run to its end while start-up shows its progress.
ExpectDialog<StartupProgressDialog> await_slow_load() {
    return ExpectDialog<StartupProgressDialog>([](StartupProgressDialog* dialog) {
        // The handler replaces the modal loop, so wxYield has to dispatch the events that the
        // dialog depends on while loading. The deadline turns a load that never ends into a failed
        // check instead of a hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!dialog->LoadEnded() && std::chrono::steady_clock::now() < deadline) {
            wxYield();
            wxMilliSleep(20);
        }
        EXPECT_TRUE(dialog->LoadEnded());
        return wxID_OK;
    });
}

// A catalog that cannot be used is named before the greeting page, with
// why; without a device model left the user may retry or quit, and Quit
// ends the program with exit code 1 instead of an empty wizard.
TEST(Startup, CatalogFailuresAreNamedBeforeTheGreetingPage) {
    KORVAN_REQUIRE_NETNS();
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    korvan::test::TempDir served;
    const auto truncated = served.write("truncated/catalog.json", "{\n  \"devices\": {\n");
    const auto forged = served.write("forged/catalog.json", kCatalogWithModel);
    // The document itself is valid and a signature file is present, so the only ground for
    // refusing it is that these 64 bytes were not made with the trusted key.
    served.write("forged/catalog.json.sig", std::string(64, 'x'));
    // Nothing listens on the free port, so each attempt is refused at once and the case spends its
    // time on the retries rather than on timeouts.
    const std::string nobody =
        "http://127.0.0.1:" + std::to_string(korvan::test::free_tcp_port()) + "/catalog.json";
    const struct {
        std::string url;
        std::string reason;
        bool slow;  // retried five times while start-up shows its progress
    } cases[] = {
        {path_to_file_url(truncated),
         "not valid JSON at line 3, column 1: syntax error while parsing object key", false},
        {nobody, "could not be fetched (5 attempts): Download failed: Couldn't connect to server",
         true},
        {path_to_file_url(forged),
         "refused: its signature was not made over this document by a trusted key", false},
    };
    // The forged document's signature is checked against a key the program trusts.
    const auto key = catalog_signing::generate_key_pair();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TestApp app(catalog_including(c.url));
        app.m_trusted_keys = {{"test", key.public_pem}};
        app.m_trust_config_dir = temp.dir().path();
        korvan::test::AppInstanceGuard guard(&app);
        // Kept in a variable because both branches below pass it on, after the progress window in
        // one and alone in the other.
        auto report = ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Catalog not loaded");
            const auto documents = texts_named(dialog, "document");
            EXPECT_EQ(documents.size(), 1u);
            // rfind with position 0 is a prefix test, so the program may add details after the
            // reason. If the list is empty, the size check above reports it and the loop does
            // nothing.
            for (const std::string& document : documents)
                EXPECT_EQ(document.rfind(c.url + ": " + c.reason, 0), 0u) << document;
            // Comparing whole vectors also pins the count: a second summary text would fail as
            // surely as a wrong one.
            EXPECT_EQ(
                texts_named(dialog, "summary"),
                std::vector<std::string>{"No device model is left, so no device can be updated."});
            EXPECT_NE(dialog->FindWindow(CatalogProblemDialog::ID_RETRY), nullptr);
            EXPECT_EQ(dialog->FindWindow(CatalogProblemDialog::ID_WORK_OFFLINE), nullptr)
                << "nothing to work with offline";
            EXPECT_NE(dialog->FindWindow(CatalogProblemDialog::ID_QUIT), nullptr);
            // Only a document that could not be fetched points at the network.
            EXPECT_EQ(texts_named(dialog, "advice"),
                      std::vector<std::string>{
                          c.slow ? "Check the network connection and the catalog's address, "
                                   "then retry."
                                 : "Check the catalog's address and its documents, then retry."});
            if (c.slow)
                korvan::test::save_screenshot(dialog, "catalog-not-loaded");
            return CatalogProblemDialog::ID_QUIT;
        });
        bool result = true;
        // Only the slow case may expect the progress window. A fast load does not open it, and the
        // unmet expectation would fail the test. It comes before the report because the load has
        // to end before its failures can be listed.
        if (c.slow) {
            wxTEST_DIALOG(result = app.OnInit(), await_slow_load(), report);
        } else {
            wxTEST_DIALOG(result = app.OnInit(), report);
        }
        EXPECT_FALSE(result);
        // The exit code separates giving up on the catalog from closing the wizard, which leaves
        // it at 0 although OnInit returns false in both cases.
        EXPECT_EQ(app.ExitCode(), 1);
        EXPECT_EQ(app.m_wizard, nullptr);
        const std::string log = korvan::test::read_file(App::log_file_path());
        EXPECT_NE(log.find("catalog document left out: " + c.url), std::string::npos) << log;
        EXPECT_NE(log.find("the user quit"), std::string::npos) << log;
    }
}

// Retry loads the catalog again; with a model left, "Work offline" goes on
// with what did load.
TEST(Startup, CatalogReportRetriesOrGoesOnWithTheModelsThatLoaded) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    korvan::test::TempDir served;
    const auto catalog = served.write("catalog.json", "{ \"devices\": ");
    {
        TestApp app(catalog_including(path_to_file_url(catalog)));
        app.m_trust_config_dir = temp.dir().path();
        korvan::test::AppInstanceGuard guard(&app);
        wxTEST_DIALOG(app.OnInit(), ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog*) {
                          // The file is rewritten at the same path while the report is open, so
                          // the retry finds a good document under the unchanged URL, all within
                          // one call of OnInit.
                          served.write("catalog.json", kCatalogWithModel);  // mended meanwhile
                          return CatalogProblemDialog::ID_RETRY;
                      }),
                      ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                          EXPECT_EQ(wizard->GetTitle(), "Lab Updater");
                          return wxID_CANCEL;
                      }));
        EXPECT_EQ(app.ExitCode(), 0);
        // The report must describe the second load. One left over from the first would still say
        // that no model is left.
        EXPECT_TRUE(app.session().catalog_report().models_left());
    }
    {
        // The first block left a good document at this path, so it has to be broken again.
        served.write("catalog.json", "{ \"devices\": ");
        const auto good = served.write("good.json", kCatalogWithModel);
        // The built-in catalog includes a good document, then the broken one.
        TestApp app(R"({"pages": [], "#include": [")" + path_to_file_url(good) + R"(", ")" +
                    path_to_file_url(catalog) + R"("]})");
        app.m_trust_config_dir = temp.dir().path();
        korvan::test::AppInstanceGuard guard(&app);
        wxTEST_DIALOG(
            app.OnInit(), ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog* dialog) {
                // The title depends on what is left: good.json supplies the model "M", so the
                // catalog is "incomplete" here, whereas without any model it is "not loaded".
                EXPECT_EQ(dialog->GetTitle(), "Catalog incomplete");
                EXPECT_EQ(texts_named(dialog, "summary"),
                          std::vector<std::string>{"The device models of the other "
                                                   "documents can still be used."});
                EXPECT_NE(dialog->FindWindow(CatalogProblemDialog::ID_WORK_OFFLINE), nullptr);
                korvan::test::save_screenshot(dialog, "catalog-incomplete");
                return CatalogProblemDialog::ID_WORK_OFFLINE;
            }),
            ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                EXPECT_EQ(wizard->GetTitle(), "Lab Updater");
                return wxID_CANCEL;
            }));
        // Going on without one document counts as a normal run, so the exit code stays 0.
        EXPECT_EQ(app.ExitCode(), 0);
        const std::string log = korvan::test::read_file(App::log_file_path());
        EXPECT_NE(log.find("work offline with the device models that loaded"), std::string::npos)
            << log;
    }
}

// The unreachable catalog is retried; meanwhile a window says where
// start-up stands and lets the user stop. Where the built-in catalog names a
// device model, that is "Work offline" and the wizard goes on with it; where
// it names none, "Stop" says that nothing can be updated and offers Retry and
// Quit, never a wizard that can update nothing.
TEST(Startup, StoppingAnUnreachableCatalogGoesOnOnlyWithAModelLeft) {
    KORVAN_REQUIRE_NETNS();  // the built-in include's lookup fails at once here
    KORVAN_REQUIRE_TOOLKIT();
    // The last two arguments keep exceptions on and allow comments in the text. The copy written
    // by dump() contains no comments.
    nlohmann::json with_model = nlohmann::json::parse(CONFIG_JSON, nullptr, true, true);
    // This replaces any devices entry and yields {"korvan-offline": {"firmware": {}}}. The empty
    // object is spelled out because bare braces would become null.
    with_model["devices"] = {{"korvan-offline", {{"firmware", nlohmann::json::object()}}}};
    struct Case {
        const char* name;
        std::string catalog;
        const char* button;  // the load window's
        bool wizard;         // the wizard opens after it
    } cases[] = {
        {"no model offline", CONFIG_JSON, "Stop", false},
        {"a model offline", with_model.dump(), "Work offline", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateTemp temp;
        TestApp app(c.catalog);
        korvan::test::AppInstanceGuard guard(&app);
        // Filled in by the dialog handler and checked after OnInit. If the window never opens they
        // stay empty, and the comparisons below fail.
        std::string url;
        std::string attempt;
        std::string button;
        auto stop = ExpectDialog<StartupProgressDialog>([&](StartupProgressDialog* dialog) {
            // The handler runs in place of ShowModal, so the window has to be shown explicitly
            // before it can be captured.
            dialog->Show();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            auto label = [&](const char* name) {
                auto* text = wxDynamicCast(wxWindow::FindWindowByName(name, dialog), wxStaticText);
                return text ? text->GetLabel().utf8_string() : std::string("(none)");
            };
            // Waiting for the second attempt proves that the first failure led to a retry, and
            // that stopping works while attempts are still left.
            while (label("attempt") != "attempt 2 of 5" &&
                   std::chrono::steady_clock::now() < deadline) {
                wxYield();
                wxMilliSleep(20);
            }
            url = label("url");
            attempt = label("attempt");
            // Both variants of the button share this id and differ only in the label, so the label
            // is what tells "Stop" from "Work offline".
            if (auto* pressed = dialog->FindWindow(StartupProgressDialog::ID_WORK_OFFLINE))
                button = wxControl::RemoveMnemonics(pressed->GetLabel()).utf8_string();
            korvan::test::save_screenshot(dialog, "startup-progress");
            return StartupProgressDialog::ID_WORK_OFFLINE;
        });
        bool result = true;
        if (c.wizard) {
            wxTEST_DIALOG(
                result = app.OnInit(), stop, ExpectDialog<wxWizard>([&](wxWizard* wizard) {
                    EXPECT_EQ(wizard->GetCurrentPage(), app.m_pages.at("greeting"));
                    EXPECT_NE(html_text_of(wizard->GetCurrentPage()).find("USB is connected"),
                              std::string::npos);
                    return wxID_CANCEL;
                }));
        } else {
            wxTEST_DIALOG(
                result = app.OnInit(), stop,
                ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog* dialog) {
                    EXPECT_EQ(dialog->FindWindow(CatalogProblemDialog::ID_WORK_OFFLINE), nullptr);
                    EXPECT_NE(dialog->FindWindow(CatalogProblemDialog::ID_RETRY), nullptr);
                    auto* summary =
                        wxDynamicCast(wxWindow::FindWindowByName("summary", dialog), wxStaticText);
                    EXPECT_TRUE(summary && summary->GetLabel().Contains("no device model"));
                    korvan::test::save_screenshot(dialog, "startup-stopped-no-model");
                    return CatalogProblemDialog::ID_QUIT;
                }));
            EXPECT_EQ(app.ExitCode(), 1);
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(button, c.button);
        EXPECT_EQ(attempt, "attempt 2 of 5");
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        const std::string log = korvan::test::read_file(App::log_file_path());
        // This entry is expected in both cases, also where the button says "Stop" and no wizard
        // follows.
        EXPECT_NE(log.find("working offline"), std::string::npos) << log;
    }
}

TEST(Startup, EmptyPageListEndsTheProgram) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    TestApp app(R"({"toolname": "t", "pages": []})");
    korvan::test::AppInstanceGuard guard(&app);
    bool result = true;
    KORVAN_EXPECT_NO_DIALOG(result = app.OnInit());  // no dialog of any kind may appear
    EXPECT_FALSE(result);
    const std::string log = korvan::test::read_file(App::log_file_path());
    EXPECT_NE(log.find("no wizard pages"), std::string::npos) << log;
}

TEST(Startup, ErrorBeforeTheWizardOpensTheDialogWithoutParent) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    // Two starts: each log holds only its own run.
    for (const char* catalog : {R"({"pages": [{"id": "x"}]})", "{ not json"}) {
        TestApp app(catalog);
        korvan::test::AppInstanceGuard guard(&app);
        // Converting to std::string compares the characters; comparing the two pointers would not.
        const bool broken_json = std::string(catalog) == "{ not json";
        wxTEST_DIALOG(app.OnInit(), ExpectDialog<wxDialog>([&](wxDialog* dialog) {
                          EXPECT_EQ(dialog->GetTitle(), "Runtime error");
                          // The first failure happens once the wizard exists.
                          EXPECT_EQ(dialog->GetParent() == nullptr, broken_json);
                          if (broken_json)
                              korvan::test::save_screenshot(dialog, "runtime-error");
                          return wxID_OK;
                      }));
        const std::string log = korvan::test::read_file(App::log_file_path());
        // Each check works in both directions: the message must be in the log of its own case and
        // absent from that of the other.
        EXPECT_EQ(log.find("key 'type' not found") != std::string::npos, !broken_json) << log;
        EXPECT_EQ(log.find("parse error") != std::string::npos, broken_json) << log;
    }
}

TEST(RuntimeError, DialogIsAtLeast380WideAndGrowsWithItsText) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    TestApp app("{}");
    const std::string shorter = "Short.";
    // One word of 300 wide letters offers no place to break a line, so the dialog can only grow in
    // width.
    const std::string longer(300, 'W');
    int short_width = 0;
    wxTEST_DIALOG(app.ShowRuntimeError(shorter),
                  expect_runtime_error([] { return nullptr; }, shorter));
    wxTEST_DIALOG(app.ShowRuntimeError(shorter), ExpectDialog<wxDialog>([&](wxDialog* d) {
                      short_width = d->GetSize().GetWidth();
                      return wxID_OK;
                  }));
    EXPECT_GE(short_width, 380);
    wxTEST_DIALOG(app.ShowRuntimeError(longer), ExpectDialog<wxDialog>([&](wxDialog* d) {
                      EXPECT_GT(d->GetSize().GetWidth(), short_width);
                      korvan::test::save_screenshot(d, "runtime-error-long");
                      return wxID_OK;
                  }));
    // A long text of many words wraps into lines instead of widening the dialog.
    std::string sentence;
    // Each round adds 45 characters, so the loop stops after 14 rounds at 630, in words that can
    // wrap.
    while (sentence.size() < 600)
        sentence += "Download failed: the server sent too little. ";
    wxTEST_DIALOG(app.ShowRuntimeError(sentence), ExpectDialog<wxDialog>([&](wxDialog* d) {
                      EXPECT_LT(d->GetSize().GetWidth(), 700);
                      korvan::test::save_screenshot(d, "runtime-error-wrapped");
                      return wxID_OK;
                  }));
}

TEST(RuntimeError, ExceptionInAHandlerIsShownAndTheWizardGoesOn) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    TestApp app(R"({"toolname": "t", "pages": [
        {"id": "greeting", "type": "html", "title": "Hello", "text": "hello"},
        {"id": "versions", "type": "versions", "title": "Versions"}]})");
    korvan::test::AppInstanceGuard guard(&app);

    // Looks up m_wizard when called, because the expectations are built before OnInit creates the
    // wizard.
    auto wizard_of_app = [&]() -> wxWindow* { return app.m_wizard; };
    wxTEST_DIALOG(
        app.OnInit(), ExpectDialog<wxWizard>([&](wxWizard* wizard) {
            wizard->Show();
            wxWizardPage* page = wizard->GetCurrentPage();
            int calls = 0;
            wizard->Bind(wxEVT_WIZARD_PAGE_CHANGED, [&](wxWizardEvent&) {
                if (++calls == 1)
                    throw std::runtime_error("handler failed");
                throw 42;  // not a standard exception
            });
            // The messages follow the order of the throws: the first event raises the standard
            // exception, whose text is shown, and the second the int, which has no text and gets
            // the general message. SafelyProcessEvent catches what a handler throws and passes it
            // to the application object, where ProcessEvent would let it through to the caller.
            for (const char* message : {"handler failed", "An unknown error occurred."}) {
                wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGED, wizard->GetId(), true, page);
                event.SetEventObject(wizard);
                // The handler's exception is turned into the dialog below.
                EXPECT_FALSE(wizard->GetEventHandler()->SafelyProcessEvent(event)) << message;
            }
            // Two calls show that the handler stayed bound and that events were still delivered
            // after the first exception.
            EXPECT_EQ(calls, 2);
            EXPECT_TRUE(wizard->IsShown());
            EXPECT_EQ(wizard->GetCurrentPage(), page);
            return wxID_CANCEL;
        }),
        expect_runtime_error(wizard_of_app, "handler failed", "runtime-error-in-handler"),
        expect_runtime_error(wizard_of_app, "An unknown error occurred."));
}

}  // namespace
