// The window-free helpers of the application.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "app/json_multiline.h"
#include "app/private_dir.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::json;
using korvan::app::ensure_private_dir;
using korvan::app::private_dir_name;

// lstat looks at the entry itself, so a link is not mistaken for its target. The mask drops the
// file type bits: 040700 becomes 0700. If the call fails, the check is recorded and the zeroed
// struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Turns the outcome into a text that can be searched. "(accepted)" contains none of the expected
// reasons, so a folder wrongly accepted fails the search.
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
    // chmod ignores the umask, so the folder really is open to everyone before the second call has
    // to close it without losing its contents.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_EQ(ensure_private_dir(root.path()), dir);
    EXPECT_EQ(mode_of(dir), 0700u);  // narrowed again
    EXPECT_TRUE(std::filesystem::exists(dir / "kept.txt"));
}

// The same name is planted as a link, a plain file and a foreign folder in turn, so each must be
// removed before the next. Removing the link leaves its target in place.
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
    } catch (const korvan::app::FolderRefused& e) {
        EXPECT_EQ(e.text([](const char* text) { return "[" + std::string(text) + "]"; }),
                  "[Cannot use the folder " + planted.string() + ": [it is a symbolic link]]");
    }

    std::filesystem::remove(planted);
    root.write(private_dir_name(), "a file");
    EXPECT_NE(error_of(root.path()).find("not a folder"), std::string::npos);

    std::filesystem::remove(planted);
    // Giving a folder to another user needs root. The skip ends the test here, after the cases an
    // ordinary user can run.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a folder that belongs to another user";
    std::filesystem::create_directory(planted);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    const std::string error = error_of(root.path());
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
    EXPECT_NE(error.find(planted.string()), std::string::npos) << error;
}

TEST(MultilineString, JoinsTextsWithLineBreaks) {
    // An object's values are joined in key order, not as written: "b" comes first here, yet the
    // result is "first\nsecond". An empty last element still adds its line break, and null gives
    // an empty text.
    const struct {
        json value;
        std::string expected;
    } cases[] = {
        {json::array({"a", "b"}), "a\nb"},
        {"single\ntext", "single\ntext"},
        {json::array(), ""},
        {json(), ""},
        {json::array({"a", ""}), "a\n"},
        {json{{"b", "second"}, {"a", "first"}}, "first\nsecond"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_utils::multiline_string(c.value), c.expected) << c.value.dump();

    try {
        json_utils::multiline_string(json::array({"a", 1}));
        ADD_FAILURE() << "no type error";
    } catch (const json::type_error& e) {
        EXPECT_STREQ(e.what(),
                     "[json.exception.type_error.302] type must be string, but is number");
    }
}

}  // namespace
