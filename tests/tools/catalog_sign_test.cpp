// The maintainer's signing tool, run as a maintainer runs it: a key pair, a
// signed catalog folder, and a check of the result, also by OpenSSL's own
// command line where it is installed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using korvan::test::run_command;
using korvan::test::TempDir;

// Walks one key pair through keygen, sign and verify, then changes a signed file. run_command
// appends to `output`, so a failure message shows the text of the earlier runs as well.
TEST(CatalogSignTool, MakesAKeyPairSignsAFolderAndFindsTampering) {
    const std::string tool = (korvan::test::binary_dir() / "korvan-catalog-sign").string();
    TempDir dir;
    const std::string name = (dir / "maker").string();
    std::string output;
    ASSERT_EQ(run_command({tool, "keygen", name}, &output), 0) << output;
    struct stat st {};
    ASSERT_EQ(::stat((name + ".key").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is readable by others";
    EXPECT_NE(run_command({tool, "keygen", name}, &output), 0) << "a key was overwritten";

    dir.write("catalog/catalog.json", R"({"#include": ["/models/a16.json"]})");
    dir.write("catalog/models/a16.json", R"({"devices": {}})");
    // Neither a catalog nor a model document, so signing must pass it over; the missing fw.bin.sig
    // is checked below.
    dir.write("catalog/models/fw.bin", "not a document");
    ASSERT_EQ(run_command({tool, "sign", name + ".key", (dir / "catalog").string()}, &output), 0)
        << output;
    EXPECT_TRUE(std::filesystem::exists(dir / "catalog/catalog.json.sig"));
    // A raw Ed25519 signature is 64 bytes long, so the exact size shows that nothing is wrapped
    // around it.
    EXPECT_EQ(std::filesystem::file_size(dir / "catalog/models/a16.json.sig"), 64u);
    EXPECT_FALSE(std::filesystem::exists(dir / "catalog/models/fw.bin.sig"));
    EXPECT_EQ(run_command({tool, "verify", name + ".pub", (dir / "catalog").string()}, &output), 0)
        << output;

    if (korvan::test::have_program("openssl")) {
        // The signatures are plain Ed25519, as any OpenSSL checks them.
        EXPECT_EQ(run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", name + ".pub",
                               "-rawin", "-in", (dir / "catalog/models/a16.json").string(),
                               "-sigfile", (dir / "catalog/models/a16.json.sig").string()},
                              &output),
                  0)
            << output;
    }

    // One space at the end leaves the JSON valid but changes the signed bytes, so only a check of
    // the exact bytes notices it. The tool must then exit with 1 and name the file.
    std::ofstream(dir / "catalog/models/a16.json", std::ios::app) << " ";
    EXPECT_EQ(run_command({tool, "verify", name + ".pub", (dir / "catalog").string()}, &output), 1);
    EXPECT_NE(output.find("BAD  " + (dir / "catalog/models/a16.json").string()), std::string::npos)
        << output;
}

}  // namespace
