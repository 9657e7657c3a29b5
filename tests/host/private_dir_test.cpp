// The program's private folders: created closed, planted entries refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "host/private_dir.h"
#include "support/temp_dir.h"

namespace {

using korvan::host::ensure_private_dir;
using korvan::host::private_dir_name;

// Calls ensure_private_dir on temporary roots and checks the path it returns, the permission bits
// on disk and the text of its refusals. The tests plant an entry under the name from
// private_dir_name() before the call, since that is where the folder would be made. Modes are read
// with lstat, so a link is judged itself and not its target.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A folder that is accepted yields "(accepted)", which contains none of the phrases searched for,
// so the check fails instead of passing by accident.
std::string error_of(const std::filesystem::path& root) {
    try {
        ensure_private_dir(root);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(PrivateDir, CreatedClosedAndReused) {
    korvan::test::TempDir root;
    const auto dir = ensure_private_dir(root.path());
    EXPECT_EQ(dir, root / private_dir_name());
    EXPECT_EQ(mode_of(dir), 0700u);
    root.write(private_dir_name() + "/kept.txt", "kept");
    // Opened to everyone to show that a second call repairs the mode of an existing folder and
    // keeps its contents.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(ensure_private_dir(root.path()), dir);
    EXPECT_EQ(mode_of(dir), 0700u);  // narrowed again
    EXPECT_TRUE(std::filesystem::exists(dir / "kept.txt"));
}

TEST(PrivateDir, PlantedEntriesAreRefused) {
    korvan::test::TempDir root;
    korvan::test::TempDir elsewhere;
    const auto planted = root / private_dir_name();

    std::filesystem::create_directory_symlink(elsewhere.path(), planted);
    EXPECT_NE(error_of(root.path()).find("symbolic link"), std::string::npos);
    EXPECT_EQ(mode_of(elsewhere.path()), 0700u);  // the link's target is untouched
    // The window's text takes each marked English text through the translator.
    try {
        ensure_private_dir(root.path());
        ADD_FAILURE() << "a link was accepted";
    } catch (const korvan::host::FolderRefused& e) {
        // The brackets mark what went through the translator: the whole sentence and, nested in
        // it, the reason.
        EXPECT_EQ(e.text([](const char* text) { return "[" + std::string(text) + "]"; }),
                  "[Cannot use the folder " + planted.string() + ": [it is a symbolic link]]");
    }

    // Removes the link itself, leaving its target in place.
    std::filesystem::remove(planted);
    root.write(private_dir_name(), "a file");
    EXPECT_NE(error_of(root.path()).find("not a folder"), std::string::npos);

    std::filesystem::remove(planted);
    // Giving a folder to another user needs root, so this case comes last and the skip loses none
    // of the checks above.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a folder that belongs to another user";
    std::filesystem::create_directory(planted);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    const std::string error = error_of(root.path());
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    EXPECT_NE(error.find(planted.string()), std::string::npos) << error;
}

}  // namespace
