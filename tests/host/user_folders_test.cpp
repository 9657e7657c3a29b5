// The user's folders for the log and the cache, and the kept run logs.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "host/private_dir.h"
#include "host/run_log.h"
#include "host/user_folders.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvan::host::ensure_user_folder;
using korvan::host::UserFolder;
using korvan::test::ScopedEnv;
using korvan::test::TempDir;

// Points HOME, the XDG base variables and TMPDIR at throwaway folders, then checks where the state
// and cache folders end up, how they are protected and when the temporary fallback replaces them.
// The run log tests build on the same folders: settings are stored first, start_run_log() then
// opens the file, and spdlog::drop_all() closes it before it is read. Those settings and the
// default logger belong to the whole process, so a test that changes them affects the ones after
// it.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The environment a case runs in: HOME and both base-folder variables.
struct Environment {
    // An empty optional stands for an unset variable, which is a different case from one set to
    // "".
    std::optional<std::string> home, state_home, cache_home;
};

// Applies an Environment to all three variables together for as long as the object lives, so a
// case cannot pick up a value from the machine running the test.
class Scoped {
public:
    explicit Scoped(const Environment& e)
        : m_home("HOME", e.home),
          m_state("XDG_STATE_HOME", e.state_home),
          m_cache("XDG_CACHE_HOME", e.cache_home) {}

private:
    ScopedEnv m_home, m_state, m_cache;
};

TEST(UserFolders, BaseFoldersFollowTheEnvironment) {
    // A base variable counts only when it holds an absolute path; unset, empty and relative values
    // lead to the default below HOME. If HOME is itself missing or relative, the result is an
    // empty path.
    const struct {
        const char* what;
        Environment env;
        fs::path state, cache;
    } cases[] = {
        {"variables set", {"/h", "/s/state", "/c/cache"}, "/s/state", "/c/cache"},
        {"variables unset", {"/h", std::nullopt, std::nullopt}, "/h/.local/state", "/h/.cache"},
        {"variables empty", {"/h", "", ""}, "/h/.local/state", "/h/.cache"},
        {"relative variables are ignored", {"/h", "s", "c"}, "/h/.local/state", "/h/.cache"},
        {"no home", {std::nullopt, std::nullopt, std::nullopt}, "", ""},
        {"relative home", {"h", std::nullopt, std::nullopt}, "", ""},
    };
    for (const auto& c : cases) {
        Scoped env(c.env);
        EXPECT_EQ(korvan::host::user_base_folder(UserFolder::state), c.state) << c.what;
        EXPECT_EQ(korvan::host::user_base_folder(UserFolder::cache), c.cache) << c.what;
    }
}

TEST(UserFolders, CreatedPrivateBelowTheHomeFolder) {
    TempDir root;
    // The fallback would be created under TMPDIR, so keeping that inside root lets the last check
    // see whether it was used.
    ScopedEnv tmp("TMPDIR", root.path().string());
    Scoped env({(root / "home").string(), std::nullopt, std::nullopt});
    const fs::path state = ensure_user_folder(UserFolder::state);
    const fs::path cache = ensure_user_folder(UserFolder::cache);
    EXPECT_EQ(state, root / "home/.local/state/korvan-updater");
    EXPECT_EQ(cache, root / "home/.cache/korvan-updater");
    // The parents created on the way, such as .local and .local/state, must be closed as well, not
    // just the final folder.
    for (const fs::path& dir : {state, cache, root / "home/.local", root / "home/.local/state"})
        EXPECT_EQ(mode_of(dir), 0700u) << dir;

    // An existing folder is reused and closed again.
    root.write("home/.cache/korvan-updater/kept.bin", "kept");
    ASSERT_EQ(chmod(cache.c_str(), 0755), 0);
    EXPECT_EQ(ensure_user_folder(UserFolder::cache), cache);
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_TRUE(fs::exists(cache / "kept.bin"));
    EXPECT_FALSE(fs::exists(root / korvan::host::private_dir_name()));  // no fallback taken
}

TEST(UserFolders, TemporaryFolderOnlyWhenTheHomeFolderIsUnusable) {
    TempDir root;
    ScopedEnv tmp("TMPDIR", root.path().string());
    const fs::path fallback = root / korvan::host::private_dir_name();
    // A regular file used as a parent makes creation fail for every user, even root, whom
    // permission bits would not stop.
    const fs::path not_a_folder = root.write("home-is-a-file", "x");
    // Three ways to be unusable: no HOME, a HOME that is a file, and base variables pointing below
    // a file. In the third, HOME is absolute, yet the result is the temporary folder and not the
    // default below /h.
    for (const Environment& env : {Environment{std::nullopt, std::nullopt, std::nullopt},
                                   Environment{not_a_folder.string(), std::nullopt, std::nullopt},
                                   Environment{"/h", (not_a_folder / "state").string(),
                                               (not_a_folder / "cache").string()}}) {
        Scoped scoped(env);
        // State and cache share one fallback folder, so the second call and the later rounds also
        // show that an existing one is accepted.
        EXPECT_EQ(ensure_user_folder(UserFolder::state), fallback) << env.home.value_or("-");
        EXPECT_EQ(ensure_user_folder(UserFolder::cache), fallback) << env.home.value_or("-");
        EXPECT_EQ(mode_of(fallback), 0700u);
    }
}

TEST(UserFolders, PlantedLinkIsRefusedWithoutFallingBack) {
    TempDir root;
    TempDir elsewhere;
    ScopedEnv tmp("TMPDIR", root.path().string());
    Scoped env({"/h", (root / "state").string(), (root / "cache").string()});
    fs::create_directories(root / "state");
    // The link sits exactly where the program's own folder belongs. Unlike an unusable home, this
    // must raise an error, as falling back would hide that somebody planted it.
    fs::create_directory_symlink(elsewhere.path(), root / "state/korvan-updater");
    try {
        ensure_user_folder(UserFolder::state);
        ADD_FAILURE() << "a linked log folder was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find((root / "state/korvan-updater").string()),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(root / korvan::host::private_dir_name()));
    EXPECT_EQ(mode_of(elsewhere.path()), 0700u);  // the link's target is untouched
}

TEST(RunLog, KeepsTheLogsOfTheLastFiveRuns) {
    TempDir root;
    Scoped env({"/h", (root / "state").string(), (root / "cache").string()});
    // Default settings make the path follow the environment set above, whatever file an earlier
    // test chose.
    korvan::host::set_run_log_settings({});
    const fs::path log = korvan::host::run_log_path();
    EXPECT_EQ(log, root / "state/korvan-updater/KorvanUpdater.log");
    // Seven starts in one process act as seven runs; each start has to move the earlier logs on by
    // one number.
    for (int run = 1; run <= 7; ++run) {
        korvan::host::start_run_log();
        spdlog::info("run {}", run);
        spdlog::default_logger()->flush();
    }
    spdlog::drop_all();  // closes the file

    const fs::path dir = log.parent_path();
    // Newest first: this run, then runs 6, 5, 4 and 3; runs 1 and 2 are gone.
    const char* names[] = {"KorvanUpdater.log", "KorvanUpdater.1.log", "KorvanUpdater.2.log",
                           "KorvanUpdater.3.log", "KorvanUpdater.4.log"};
    // The run number falls as the file number rises: KorvanUpdater.log holds run 7 and
    // KorvanUpdater.4.log holds run 3. Checking that the run before is absent shows that each
    // start opened a new file instead of appending.
    int run = 7;
    for (const char* name : names) {
        const std::string text = korvan::test::read_file(dir / name);
        EXPECT_NE(text.find("run " + std::to_string(run)), std::string::npos) << name << text;
        EXPECT_EQ(text.find("run " + std::to_string(run - 1)), std::string::npos) << name << text;
        --run;
    }
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++files;
    // Counts everything in the folder, so a sixth log under any name would be noticed.
    EXPECT_EQ(files, korvan::host::KEPT_RUN_LOGS);
}

TEST(RunLog, ChosenFileStartsAfreshAndVerboseAlsoWritesStandardError) {
    TempDir root;
    const fs::path chosen = root.write("chosen.log", "an earlier run\n");
    korvan::host::set_run_log_settings({chosen, true});
    EXPECT_EQ(korvan::host::run_log_path(), chosen);
    // Capturing begins before the log starts, so that output is caught from its first line.
    testing::internal::CaptureStderr();
    korvan::host::start_run_log();
    spdlog::info("this run");
    spdlog::debug("debug detail");
    spdlog::drop_all();
    const std::string echoed = testing::internal::GetCapturedStderr();
    // Back to the defaults, so later tests do not write to a file in a folder that is about to go.
    korvan::host::set_run_log_settings({});

    const std::string text = korvan::test::read_file(chosen);
    EXPECT_EQ(text.find("an earlier run"), std::string::npos) << text;
    // The debug line has to reach both the file and standard error, so verbose lowers the level
    // for both.
    for (const std::string& shown : {text, echoed}) {
        EXPECT_NE(shown.find("this run"), std::string::npos) << shown;
        EXPECT_NE(shown.find("debug detail"), std::string::npos) << shown;
    }
    // A chosen file is overwritten in place: one entry in the folder means that no numbered copy
    // of the earlier run was kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

}  // namespace
