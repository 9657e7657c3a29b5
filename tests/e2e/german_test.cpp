// The program in German: a whole lab update through the wizard with the
// German catalog loaded, its pages and the runtime-error dialog photographed
// (artifact_dir("e2e")/german-*.png). The catalog's own texts stay as given
// and the log stays in English.
#include <gtest/gtest.h>
#include <wx/html/htmlwin.h>
#include <wx/stattext.h>
#include <wx/translation.h>
#include <wx/wizard.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "host/user_language.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/url.h"
#include "wizard/catalog_problem_dialog.h"
#include "wizard/translations.h"
#include "wx_test_env.h"

using namespace korvan::test;

namespace {

// The German catalogs of the program (from the build tree) and of the
// toolkit, while the object lives.
class GermanTranslations {
public:
    GermanTranslations() {
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(
            wxString::FromUTF8((binary_dir() / "share/locale").string()));
        auto* translations = new wxTranslations;
        wxTranslations::Set(translations);
        translations->SetLanguage("de");
        translations->AddStdCatalog();
        m_loaded = translations->AddCatalog(korvan::app::TEXT_DOMAIN);
    }
    ~GermanTranslations() { wxTranslations::Set(nullptr); }
    GermanTranslations(const GermanTranslations&) = delete;
    GermanTranslations& operator=(const GermanTranslations&) = delete;
    bool loaded() const { return m_loaded; }

private:
    bool m_loaded = false;
};

// The system's German messages (LC_MESSAGES) while the object lives, from
// the locale the build makes, for the toolkit's stock buttons; without it
// they stay in the system's language.
class GermanSystemMessages {
public:
    GermanSystemMessages() : m_locpath("LOCPATH", (binary_dir() / "test-locales").string()) {
        if (const char* current = std::setlocale(LC_MESSAGES, nullptr))
            m_previous = current;
        m_active = std::setlocale(LC_MESSAGES, "de_DE.UTF-8") != nullptr;
    }
    ~GermanSystemMessages() {
        if (m_active)
            std::setlocale(LC_MESSAGES, m_previous.c_str());
    }
    GermanSystemMessages(const GermanSystemMessages&) = delete;
    GermanSystemMessages& operator=(const GermanSystemMessages&) = delete;
    bool active() const { return m_active; }

private:
    ScopedEnv m_locpath;
    std::string m_previous = "C";
    bool m_active = false;
};

TEST(German, WizardPagesMessagesAndErrorDialog) {
    KORVAN_START_BENCH(bench);
    GermanSystemMessages system_messages;
    if (!system_messages.active())
        std::cout << "no German system locale under " << binary_dir() / "test-locales"
                  << ": the stock buttons stay in the system's language" << std::endl;
    GermanTranslations german;
    ASSERT_TRUE(german.loaded()) << "no German catalog under " << binary_dir() / "share/locale";

    PrivateTemp temp;
    {
        LabApp app(bench->catalog_text());
        AppInstanceGuard guard(&app);
        const LabRun run = run_lab_update(app, {}, "german");
        ASSERT_TRUE(run.reached_programming);
        EXPECT_EQ(run.step, "\u2705\uFE0F Aktualisierung erfolgreich.");
        EXPECT_EQ(run.detail, "Die Firmware wurde von 1.0.0 auf 1.1.0 (neueste) aktualisiert.");
        // The status lines of the run, labels and counts alike.
        EXPECT_TRUE(std::any_of(run.samples.begin(), run.samples.end(), [](const auto& sample) {
            return sample.step == "Aktualisierung: FPGA" &&
                   sample.detail.find("Programmieren...") == 0 &&
                   sample.detail.find(" Bytes, ") != std::string::npos &&
                   sample.detail.find("% insgesamt") != std::string::npos;
        }));
        // The ending's line per component: the catalog's name, our word in German.
        EXPECT_NE(run.summary.find("FPGA: aktualisiert"), std::string::npos) << run.summary;
        EXPECT_EQ(run.summary.find("updated"), std::string::npos) << run.summary;
    }
    const std::string log = read_log();
    EXPECT_NE(log.find("FPGA: Programming..."), std::string::npos) << log;
    EXPECT_NE(log.find("update successful"), std::string::npos) << log;
    EXPECT_EQ(log.find("Aktualisierung"), std::string::npos) << log;
    EXPECT_EQ(log.find("aktualisiert"), std::string::npos) << log;

    TestApp broken("{ not json");
    AppInstanceGuard guard(&broken);
    wxTEST_DIALOG(broken.OnInit(), ExpectDialog<wxDialog>([](wxDialog* dialog) {
                      EXPECT_EQ(dialog->GetTitle(), "Laufzeitfehler");
                      save_screenshot(dialog, "german-runtime-error", "e2e");
                      return wxID_OK;
                  }));

    // The catalog's report, down to the parser's position.
    TempDir served;
    const std::string truncated = path_to_file_url(served.write("catalog.json", "{\"devices\": "));
    TestApp unloaded(R"({"#include": [")" + truncated + R"("]})");
    AppInstanceGuard unloaded_guard(&unloaded);
    wxTEST_DIALOG(
        unloaded.OnInit(), ExpectDialog<CatalogProblemDialog>([&](CatalogProblemDialog* dialog) {
            EXPECT_EQ(dialog->GetTitle(), "Katalog nicht geladen");
            auto* document =
                wxDynamicCast(wxWindow::FindWindowByName("document", dialog), wxStaticText);
            wxString text = document ? document->GetLabel() : "(no document)";
            text.Replace("\n", " ");
            EXPECT_TRUE(text.StartsWith(truncated + ": kein gültiges JSON in Zeile 1, Spalte 13"))
                << text.utf8_string();
            save_screenshot(dialog, "german-catalog-not-loaded", "e2e");
            return CatalogProblemDialog::ID_QUIT;
        }));
    EXPECT_EQ(unloaded.ExitCode(), 1);
}

// The labels of every static text in `window`, one per line.
std::string static_texts(wxWindow* window) {
    std::string texts;
    std::function<void(wxWindow*)> walk = [&](wxWindow* at) {
        if (auto* text = wxDynamicCast(at, wxStaticText))
            texts += text->GetLabel().utf8_string() + "\n";
        for (wxWindow* child : at->GetChildren())
            walk(child);
    };
    walk(window);
    return texts;
}

// On a machine without the German locale (LOCPATH holds only C.UTF-8, as a
// fresh Debian 12 has), with LANG alone naming German, the program's start
// keeps the language: the catalog's texts (tool name, page titles, the
// greeting), the program's own and the toolkit's buttons are German.
TEST(German, PagesFromTheCatalogsTextsToTheButtonsWithoutAGermanLocale) {
    KORVAN_START_BENCH(bench);
    if (!std::filesystem::exists("/usr/lib/locale/C.utf8"))
        GTEST_SKIP() << "no /usr/lib/locale/C.utf8 to make a fresh machine's locales of";
    TempDir locales;
    std::filesystem::create_directory_symlink("/usr/lib/locale/C.utf8", locales.path() / "C.utf8");
    const std::string previous_locale = std::setlocale(LC_ALL, nullptr);
    std::map<std::string, std::string> shown;
    {
        ScopedEnv locpath("LOCPATH", locales.path().string());
        ScopedEnv lang("LANG", "de_DE.UTF-8");
        ScopedEnv lc_all("LC_ALL", std::nullopt);
        ScopedEnv lc_messages("LC_MESSAGES", std::nullopt);
        ScopedEnv language("LANGUAGE", std::nullopt);
        korvan::host::use_user_language();  // as the program's main does
        EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "C.UTF-8");
        wxFileTranslationsLoader::AddCatalogLookupPathPrefix(
            wxString::FromUTF8((binary_dir() / "share/locale").string()));
        korvan::app::use_translations();

        PrivateTemp temp;
        LabApp app(bench->catalog_text());
        AppInstanceGuard guard(&app);
        const auto label = [](wxWindow* wizard, int id) {
            wxWindow* button = wizard->FindWindow(id);
            // Without the mnemonic's marker: "Ab&brechen" reads "Abbrechen".
            return button ? wxStripMenuCodes(button->GetLabel()).utf8_string()
                          : std::string("(none)");
        };
        run_lab_update(app, {}, "german-fresh", {}, {}, [&](wxWizard* wizard) {
            shown["tool name"] = wizard->GetTitle().utf8_string();
            shown["greeting"] = static_texts(app.m_pages.at("greeting"));
            if (auto* html = wxDynamicCast(app.m_pages.at("greeting")->FindWindow("htmlWindow"),
                                           wxHtmlWindow))
                shown["greeting text"] = html->ToText().utf8_string();
            shown["versions"] = static_texts(app.m_pages.at("versions"));
            shown["next"] = label(wizard, wxID_FORWARD);
            shown["back"] = label(wizard, wxID_BACKWARD);
            shown["cancel"] = label(wizard, wxID_CANCEL);
            save_screenshot(wizard, "german-fresh-versions", "e2e");
            return false;  // seen enough: the wizard is cancelled before any update
        });
        wxTranslations::Set(nullptr);
    }
    std::setlocale(LC_ALL, previous_locale.c_str());
    const struct {
        const char* where;
        const char* expected;
    } expectations[] = {
        {"tool name", "Korvan Updater (Ger\u00e4telabor)"},
        {"greeting", "Schritt 1 von 3: Ger\u00e4t anschlie\u00dfen"},
        {"greeting text", "Dieser Assistent hilft Ihnen"},
        {"versions", "Schritt 2 von 3: Firmware-Paket ausw\u00e4hlen"},
        {"next", "Aktualisieren >"},
        {"back", "Zur\u00fcck"},
        {"cancel", "Abbrechen"},
    };
    for (const auto& e : expectations)
        EXPECT_NE(shown[e.where].find(e.expected), std::string::npos)
            << e.where << ": " << shown[e.where];
}

// A failed run in German: its ending, the outcome words and the advice the
// flasher gives are German; the reason, made of the flasher's and the
// system's words, stays as it was said, and the catalog's names as given.
TEST(German, AFailedRunSaysWhyAndWhatToDo) {
    KORVAN_START_BENCH(bench);
    // The port of the TFTP server is taken: the Dante module's step fails
    // at once, and the components after it are skipped.
    HeldUdpPort held;
    korvan::lab::LabPorts ports = bench->ports();
    ports.dante_tftp = held.port();
    PrivateTemp temp;
    LabApp app(sequential_lab_catalog_text(ports));
    AppInstanceGuard guard(&app);
    GermanTranslations german;
    ASSERT_TRUE(german.loaded()) << "no German catalog under " << binary_dir() / "share/locale";
    const LabRun run = run_lab_update(app, {}, "german-failed");
    ASSERT_TRUE(run.reached_programming);
    EXPECT_EQ(run.step, "\u274C\uFE0F Aktualisierung fehlgeschlagen.");
    const std::string detail = unwrapped(run.detail);
    EXPECT_EQ(
        detail.rfind("Dante module fehlgeschlagen: Cannot start the TFTP server on UDP port " +
                         std::to_string(held.port()) + ": ",
                     0),
        0u)
        << detail;
    EXPECT_NE(detail.find("Ein anderes Programm (vielleicht ein TFTP-Server) belegt diesen "
                          "UDP-Port: Beenden Sie es und f\u00fchren Sie die Aktualisierung "
                          "erneut aus."),
              std::string::npos)
        << detail;
    EXPECT_EQ(run.summary,
              "Dante module: fehlgeschlagen\nFPGA: \u00fcbersprungen\nController (STM32): "
              "\u00fcbersprungen");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_NE(run.messages[0].message.find("Ein anderes Programm"), std::string::npos)
        << run.messages[0].message;
}

}  // namespace
