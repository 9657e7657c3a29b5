// The maintainer's signing tool, run as a maintainer runs it: a key pair, a
// signed catalog folder, and a check of the result, also by OpenSSL's own
// command line where it is installed.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/signature.h"
#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using korvan::test::run_command;
using korvan::test::TempDir;

TEST(CatalogSignTool, MakesAKeyPairSignsAFolderAndFindsTampering) {
    const std::string tool = (korvan::test::binary_dir() / "korvan-catalog-sign").string();
    TempDir dir;
    const std::string name = (dir / "maker").string();
    std::string output;
    ASSERT_EQ(run_command({tool, "keygen", name}, &output), 0) << output;
    struct stat st {};
    ASSERT_EQ(::stat((name + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is readable by others";
    EXPECT_NE(run_command({tool, "keygen", name}, &output), 0) << "a key was overwritten";

    dir.write("catalog/catalog.json", R"({"#include": ["/models/a16.json"]})");
    dir.write("catalog/models/a16.json", R"({"devices": {}})");
    dir.write("catalog/models/fw.bin", "not a document");
    ASSERT_EQ(run_command({tool, "sign", name + ".key", (dir / "catalog").string()}, &output), 0)
        << output;
    EXPECT_TRUE(std::filesystem::exists(dir / "catalog/catalog.json.sig"));
    EXPECT_FALSE(std::filesystem::exists(dir / "catalog/models/fw.bin.sig"));
    EXPECT_EQ(run_command({tool, "verify", name + ".pub", (dir / "catalog").string()}, &output), 0)
        << output;
    auto signature_file = [&](const char* document) {
        return catalog_trust::read_signature_file(
            korvan::test::read_file(dir / (std::string(document) + ".sig")));
    };
    const auto first = signature_file("catalog/models/a16.json");
    ASSERT_TRUE(first.dated);
    EXPECT_GE(first.facts.sequence, static_cast<std::uint64_t>(std::time(nullptr)) - 60);

    if (korvan::test::have_program("openssl")) {
        // The signatures are plain Ed25519 over the file's first lines and
        // the document, as any OpenSSL checks them.
        dir.write("message",
                  catalog_trust::signed_message(
                      first.facts, korvan::test::read_file(dir / "catalog/models/a16.json")));
        dir.write("raw.sig", first.signature);
        EXPECT_EQ(run_command(
                      {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", name + ".pub", "-rawin",
                       "-in", (dir / "message").string(), "-sigfile", (dir / "raw.sig").string()},
                      &output),
                  0)
            << output;
    }

    // Signed again: a higher sequence by default; the given time and sequence
    // when asked, with a warning for a sequence lower than the one before.
    ASSERT_EQ(run_command({tool, "sign", name + ".key", (dir / "catalog").string()}, &output), 0);
    EXPECT_EQ(signature_file("catalog/models/a16.json").facts.sequence, first.facts.sequence + 1);
    ASSERT_EQ(run_command({tool, "sign", "--sequence", "5", "--issued", "2026-12-01T10:00:00Z",
                           name + ".key", (dir / "catalog/models/a16.json").string()},
                          &output),
              0)
        << output;
    EXPECT_THAT(output, ::testing::HasSubstr("sequence 5 is lower than the"));
    EXPECT_EQ(signature_file("catalog/models/a16.json").facts.issued, "2026-12-01T10:00:00Z");
    EXPECT_EQ(signature_file("catalog/models/a16.json").facts.sequence, 5u);
    EXPECT_NE(run_command({tool, "sign", "--issued", "last week", name + ".key",
                           (dir / "catalog").string()},
                          &output),
              0);

    std::ofstream(dir / "catalog/models/a16.json", std::ios::app) << " ";
    EXPECT_EQ(run_command({tool, "verify", name + ".pub", (dir / "catalog").string()}, &output), 1);
    EXPECT_NE(output.find("BAD  " + (dir / "catalog/models/a16.json").string()), std::string::npos)
        << output;
}

}  // namespace
