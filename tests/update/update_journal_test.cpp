// The update journal: its schema brought up from an older version, attempts
// left open by a process that is gone found as interrupted, and a journal
// that cannot be used said once without stopping the run.
#include "update/update_journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "update/session_journal.h"

using korvan::test::TempDir;
using namespace korvan::update;

namespace {

// Runs `sql` on the database file directly, as another program would.
void sql(const std::filesystem::path& file, const std::string& statements) {
    SqliteDatabase db(file);
    db.exec(statements.c_str());
}

std::int64_t user_version(const std::filesystem::path& file) {
    SqliteDatabase db(file);
    SqliteStatement read(db, "PRAGMA user_version");
    return read.step() ? read.integer(0) : -1;
}

// A process id that belonged to a process now gone.
pid_t gone_pid() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

JournalAttempt attempt(const std::string& component, const std::string& serial = "FT5KORV1A") {
    JournalAttempt a;
    a.model = "Korvan Lab KL-1";
    a.serial = serial;
    a.location = "loc:00002101";
    a.component = component;
    a.installed = "1.0.0";
    a.target = "1.1.0";
    return a;
}

TEST(UpdateJournal, AJournalOfTheFirstSchemaKeepsItsAttempts) {
    TempDir dir("korvan-journal");
    const auto file = dir / "updates.sqlite";
    // As the first schema left it: an ended attempt and one cut off.
    sql(file,
        "CREATE TABLE attempts (id INTEGER PRIMARY KEY, started TEXT NOT NULL,"
        " model TEXT NOT NULL DEFAULT '', serial TEXT NOT NULL DEFAULT '',"
        " location TEXT NOT NULL DEFAULT '', component TEXT NOT NULL,"
        " description TEXT NOT NULL DEFAULT '', installed TEXT NOT NULL DEFAULT '',"
        " target TEXT NOT NULL DEFAULT '', digest TEXT NOT NULL DEFAULT '', result TEXT,"
        " duration_ms INTEGER NOT NULL DEFAULT 0, log_file TEXT NOT NULL DEFAULT '');"
        "INSERT INTO attempts (started, serial, component, target, result, duration_ms) VALUES"
        " ('2026-01-02T03:04:05Z', 'FT5KORV1A', 'stm32', '1.1.0', 'updated', 1200),"
        " ('2026-01-02T03:05:00Z', 'FT5KORV1A', 'fpga', '1.1.0', NULL, 0);"
        "PRAGMA user_version=1;");
    {
        UpdateJournal journal(file);
        const auto all = journal.attempts();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].component, "stm32");
        EXPECT_EQ(all[0].result, "updated");
        EXPECT_EQ(all[0].duration_ms, 1200);
        // The first schema knew no process: an open attempt was cut off.
        EXPECT_EQ(shown_result(all[1]), "interrupted");
        ASSERT_EQ(journal.interrupted().size(), 1u);
        journal.record(attempt("dante"));
    }
    EXPECT_EQ(user_version(file), UpdateJournal::kSchemaVersion);
    // Opened again, nothing changes.
    EXPECT_EQ(UpdateJournal(file).attempts().size(), 3u);

    sql(file, "PRAGMA user_version=99");
    EXPECT_THROW(UpdateJournal{file}, JournalTooNew);
}

// A pairing of a module with a USB device lasts from run to run; a module
// moved to another device, or a device given another module, ends the
// older pairing of either. A journal of an older schema gains the table.
TEST(UpdateJournal, APairingReplacesTheOlderOneOfItsDeviceAndOfItsModule) {
    TempDir dir("korvan-journal");
    const auto file = dir / "updates.sqlite";
    UpdateJournal(file).record(attempt("fpga"));
    sql(file, "DROP TABLE pairings; PRAGMA user_version=3;");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    {
        UpdateJournal journal(file);
        EXPECT_EQ(journal.pairings(), Pairs{});
        journal.remember_pairing("FT5KORV1A", "dante-1.local");
        journal.remember_pairing("FT5KORV2A", "dante-2.local");
        EXPECT_EQ(journal.pairings(), (Pairs{{"FT5KORV1A", "dante-1.local"},
                                             {"FT5KORV2A", "dante-2.local"}}));
        // Module 1 now sits in device 2.
        journal.remember_pairing("FT5KORV2A", "dante-1.local");
    }
    EXPECT_EQ(UpdateJournal(file).pairings(), (Pairs{{"FT5KORV2A", "dante-1.local"}}));
    EXPECT_EQ(UpdateJournal(file).attempts().size(), 1u);
}

TEST(UpdateJournal, AnAttemptLeftOpenByAGoneProcessIsInterruptedUntilOneEnds) {
    TempDir dir("korvan-journal");
    const auto file = dir / "updates.sqlite";
    UpdateJournal journal(file);
    const std::int64_t cut = journal.begin(attempt("fpga"));
    journal.begin(attempt("fpga", "FT5KORV2A"));  // another device
    // Ours, still running.
    EXPECT_EQ(shown_result(journal.attempts()[0]), "in-progress");
    EXPECT_TRUE(journal.interrupted().empty());
    sql(file, "UPDATE attempts SET pid = " + std::to_string(gone_pid()));
    ASSERT_EQ(journal.interrupted().size(), 2u);
    EXPECT_EQ(journal.interrupted()[0].id, cut);

    // The same component of the first device updated: its cut attempt is closed.
    const std::int64_t again = journal.begin(attempt("fpga"));
    journal.end(again, "updated", 900);
    const auto all = journal.attempts();
    EXPECT_EQ(all[0].result, "interrupted");
    EXPECT_EQ(all[1].result, "");
    EXPECT_EQ(all[2].result, "updated");
    EXPECT_EQ(all[2].duration_ms, 900);
    ASSERT_EQ(journal.interrupted().size(), 1u);
    EXPECT_EQ(journal.interrupted()[0].serial, "FT5KORV2A");
}

// A device record of the lab's kind, with `fpga` reported and a run of the
// FPGA to 1.1.0 planned.
nlohmann::json lab_device(const std::string& serial = "FT5KORV1A",
                          const std::string& fpga = "1.0.0") {
    return {
        {"model", "Korvan Lab KL-1"},
        {"fpga", {{"fw", fpga}, {"hw", "1"}}},
        {"connections",
         {{{"id", "uart-cli"}, {"params", {{"serial", serial}, {"location", "loc:00002101"}}}}}},
        {"install",
         {{"components",
           {{"fpga", {{{"update", true}, {"version", "1.1.0"}, {"description", "FPGA"}}}}}}}}};
}

// One whole run of the FPGA through `journal`, ending updated.
// A run of the FPGA, read back afterwards: the device reports 1.1.0.
void run_fpga(SessionJournal& journal, const nlohmann::json& device) {
    journal.run_starting(device);
    journal.component_started(0);
    journal.component_ended(0, ComponentOutcome::Updated);
    RunOutcome outcome({"FPGA"});
    outcome.record(0, ComponentOutcome::Updated);
    outcome.confirm(0, ComponentOutcome::Updated, "", "1.1.0");
    journal.run_confirmed(outcome);
    journal.run_ended(outcome);
}

TEST(UpdateJournal, AJournalThatCannotBeUsedIsSaidOnceAndTheRunGoesOn) {
    TempDir dir("korvan-journal");
    const auto folder = dir / "folder";
    std::filesystem::create_directory(folder);
    std::vector<std::string> said;
    SessionJournal journal;
    journal.open(folder, "run.log", [&](const std::string& why) { said.push_back(why); });
    EXPECT_FALSE(journal.usable());
    run_fpga(journal, lab_device());
    EXPECT_TRUE(journal.interrupted().empty());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(folder.string() + " cannot be used"), std::string::npos) << said[0];
}

// Garbage, or a database whose pages were damaged: kept byte for byte
// under a name of its own, and a new journal records the run.
TEST(UpdateJournal, ACorruptJournalIsMovedAsideAndANewOneStarted) {
    TempDir dir("korvan-journal");
    const std::string garbage(8192, 'x');
    const auto file = dir.write("updates.sqlite", garbage);
    std::vector<std::string> said;
    SessionJournal journal;
    journal.open(file, "run.log", [&](const std::string& why) { said.push_back(why); });
    ASSERT_TRUE(journal.usable());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(file.string() + " was corrupt"), std::string::npos) << said[0];
    run_fpga(journal, lab_device());
    ASSERT_EQ(journal.attempts().size(), 1u);
    EXPECT_EQ(journal.attempts()[0].result, "updated");
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        if (entry.path().filename().string().rfind("updates.sqlite.corrupt-", 0) == 0)
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream kept(aside[0]);
    std::stringstream text;
    text << kept.rdbuf();
    EXPECT_EQ(text.str(), garbage);
}

// Another program holds the database longer than any one write waits: the
// writes are kept, and the run is recorded whole once it lets go.
TEST(UpdateJournal, ALockedJournalIsWaitedForAndTheRunStillRecorded) {
    TempDir dir("korvan-journal");
    const auto file = dir / "updates.sqlite";
    SessionJournal journal;
    journal.open(file, "run.log", [](const std::string& why) { ADD_FAILURE() << why; });
    ASSERT_TRUE(journal.usable());
    std::promise<void> locked;
    std::thread other([&] {
        SqliteDatabase db(file);
        db.exec("BEGIN EXCLUSIVE");
        locked.set_value();
        // The other program's long transaction, as the journal sees it.
        std::this_thread::sleep_for(SessionJournal::kWriteWait * 3);
        db.exec("COMMIT");
    });
    locked.get_future().wait();
    run_fpga(journal, lab_device());
    other.join();
    const auto all = journal.attempts();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].result, "updated");
    EXPECT_EQ(all[0].component, "fpga");
    // The read-back waited with the other writes and is recorded too.
    EXPECT_EQ(all[0].reported, "1.1.0");
    EXPECT_TRUE(journal.interrupted().empty());
}

// A run whose ending never reached the journal (the disk filled, the
// machine lost power after the write): the device found again tells it.
TEST(UpdateJournal, AnAttemptWhoseEndingWasLostIsClosedByWhatTheDeviceReports) {
    struct Case {
        const char* name;
        nlohmann::json found;
        const char* result;    // as history shows it afterwards
        const char* reported;  // the version the journal keeps as reported
    } cases[] = {
        {"the device reports the new version",
         nlohmann::json::array({lab_device("FT5KORV1A", "1.1.0")}), "updated", "1.1.0"},
        {"the device still reports the old one",
         nlohmann::json::array({lab_device("FT5KORV1A", "1.0.0")}), "interrupted", ""},
        {"another device reports the version",
         nlohmann::json::array({lab_device("FT5KORV2A", "1.1.0")}), "interrupted", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("korvan-journal");
        const auto file = dir / "updates.sqlite";
        {
            UpdateJournal cut_off(file);
            JournalAttempt a = attempt("fpga");
            cut_off.begin(a);
        }
        sql(file, "UPDATE attempts SET pid = " + std::to_string(gone_pid()));
        SessionJournal journal;
        journal.open(file, "run.log", [](const std::string& why) { ADD_FAILURE() << why; });
        ASSERT_EQ(journal.interrupted().size(), 1u);
        const auto settled = journal.settle_from(c.found);
        EXPECT_EQ(settled.size(), std::string(c.result) == "updated" ? 1u : 0u);
        ASSERT_EQ(journal.attempts().size(), 1u);
        EXPECT_EQ(shown_result(journal.attempts()[0]), c.result);
        EXPECT_EQ(journal.attempts()[0].reported, c.reported);
    }
}

}  // namespace
