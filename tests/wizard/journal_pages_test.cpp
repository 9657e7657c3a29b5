// The update journal in the wizard: the versions page names an update of
// the device that was cut off, and the programming page's ending opens the
// device's history.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/dataview.h>
#include <wx/stattext.h>
#include <wx/wizard.h>

#include "test_app.h"
#include "update/update_journal.h"
#include "wizard/journal_dialog.h"
#include "wizard/programming_page.h"
#include "wizard/versions_page.h"
#include "wx_test_env.h"

namespace {

using korvan::test::ExpectDialog;
using korvan::test::PrivateTemp;
using korvan::test::TestApp;
using korvan::update::JournalAttempt;
using json = nlohmann::json;

// The result is left unset here. A caller that wants a finished attempt sets it before record(),
// while attempts passed to begin() go in without one.
JournalAttempt attempt(const std::string& serial, const std::string& key,
                       const std::string& description) {
    JournalAttempt a;
    a.model = "Korvan Lab KL-1";
    a.serial = serial;
    a.component = key;
    a.description = description;
    a.installed = "1.0.0";
    a.target = "1.1.0";
    return a;
}

// A process id that belonged to a process now gone.
pid_t gone_pid() {
    // The child leaves through _exit, so it runs none of the exit handlers it inherited from the
    // test process. Without the waitpid it would stay a zombie, and its id would still count as
    // existing.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(JournalPages, TheVersionsPageNamesAnInterruptedUpdateAndTheEndingOpensTheHistory) {
    KORVAN_REQUIRE_TOOLKIT();
    PrivateTemp temp;
    TestApp app{"{}"};
    app.MakeWizard();
    app.UpdateWizardPages(
        json::array({{{"id", "versions"}, {"type", "versions"}, {"title", "Versions"}},
                     {{"id", "programming"}, {"type", "programming"}, {"title", "Programming"}}}));
    const auto file = temp.dir() / "updates.sqlite";
    {
        korvan::update::UpdateJournal journal(file);
        JournalAttempt done = attempt("FT5KORV1A", "stm32", "Controller (STM32)");
        done.result = "updated";
        journal.record(done);
        journal.begin(attempt("FT5KORV1A", "fpga", "FPGA"));
        journal.begin(attempt("FT5KORV2A", "fpga", "FPGA"));  // another device's
        korvan::update::SqliteDatabase db(file);
        db.exec(("UPDATE attempts SET pid = " + std::to_string(gone_pid())).c_str());
    }
    app.session().journal().open(file, "run.log", {});
    auto& state = app.session().state();
    state.device = {{"model", "Korvan Lab KL-1"},
                    {"connections",
                     {{{"id", "uart-cli"},
                       {"params", {{"serial", "FT5KORV1A"}, {"location", "loc:00002101"}}}}}}};
    state.detected = state.device;
    app.versions_page()->UpdateVersionsDialog();
    // Wrapped to the page: its lines are read as one text.
    wxString said = app.versions_page()->m_interrupted_text->GetLabel();
    said.Replace("\n", " ");
    EXPECT_NE(said.Find("The update of FPGA to 1.1.0 was interrupted (started "), wxNOT_FOUND)
        << said;
    // The other device's is not this one's.
    EXPECT_EQ(said.Find("was interrupted"), said.rfind("was interrupted")) << said;

    ProgrammingPage& programming = *app.programming_page();
    wxTEST_DIALOG(programming.ShowHistory(), ExpectDialog<JournalDialog>([](JournalDialog* dialog) {
                      // The newest first; the one cut off has no duration.
                      EXPECT_EQ(dialog->m_list->GetItemCount(), 2);
                      EXPECT_EQ(dialog->m_list->GetTextValue(0, 1), "FPGA");
                      EXPECT_EQ(dialog->m_list->GetTextValue(0, 4), "interrupted");
                      EXPECT_EQ(dialog->m_list->GetTextValue(0, 5), wxString::FromUTF8("\u2014"));
                      EXPECT_EQ(dialog->m_list->GetTextValue(1, 1), "Controller (STM32)");
                      EXPECT_EQ(dialog->m_list->GetTextValue(1, 4), "updated");
                      korvan::test::save_screenshot(dialog, "update-history");
                      return wxID_OK;
                  }));
}

}  // namespace
