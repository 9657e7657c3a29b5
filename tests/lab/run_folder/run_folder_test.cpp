// What a killed lab process left is cleared by the next lab program; what a
// running one uses, and what the lab did not make, stays.
#include "lab/run_folder/run_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The pid of a process that has ended.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(LabRunFolder, ClearsWhatEndedProcessesLeftAndNothingElse) {
    korvan::test::TempDir parent("korvan-lab-parent");
    const std::string dead = std::to_string(ended_pid());
    const std::string alive = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    const struct {
        std::string name;
        bool cleared;
    } cases[] = {
        {"lab-" + dead, true},                // a killed lab program's folder
        {"dante-" + dead + "-Xy12ab", true},  // a killed test's Dante module
        {"lab-" + alive, false},              // a running process's
        {"dante-" + own + "-Xy12ab", false},  // this process's own
        {"lab-" + own, false},                // this process's own
        {"lab-" + dead + "x", false},         // not a pid
        {"lab-", false},                      // no pid
        {"-" + dead, false},                  // no word
        {"locks-" + dead, false},             // not the lab's
        {"state", false},                     // the program's own
        {"notes.txt", false},                 // anything else
    };
    for (const auto& c : cases) {
        fs::create_directory(parent / c.name);
        std::ofstream(parent / c.name / "flashed.bin") << "image";
    }
    const auto removed = lab::clear_left_by_killed(parent.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(parent / c.name), !c.cleared);
    }
    EXPECT_EQ(removed.size(), 2u);
}

TEST(LabRunFolder, OwnFolderIsPrivateAndGoesWithTheProgram) {
    korvan::test::TempDir parent("korvan-lab-parent");
    const fs::path left = parent / ("lab-" + std::to_string(ended_pid()));
    fs::create_directories(left / "dante-1-abc");
    fs::path own;
    {
        lab::LabRunFolder folder(parent.path());
        own = folder.path();
        EXPECT_EQ(own, parent / ("lab-" + std::to_string(::getpid())));
        struct stat st {};
        ASSERT_EQ(::stat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(fs::exists(left)) << "a killed lab program's folder stayed";
        std::ofstream(own / "lab_catalog.json") << "{}";
    }
    EXPECT_FALSE(fs::exists(own));
}

}  // namespace
