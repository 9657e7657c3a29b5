// The dummy family is the lab's and the tests' only: the product program
// refuses a catalog whose component names "dummyflasher" as a catalog error,
// where the lab program takes the same catalog.
#include <gtest/gtest.h>

#include <string>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

// Writes one catalog whose single component asks for the method "dummyflasher", runs "update
// --yes" on it with the product and then with the lab program, and compares their output. The
// product has to refuse the catalog with the full error text and exit code 1. The lab program may
// fail later for other reasons, so its exit code is not judged, just the absence of a catalog
// error.
TEST(ProductFamilies, TheProductNeverFallsBackToTheDummyFlasher) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::TempDir dir;
    const auto catalog = dir.write("catalog.json", R"({
        "pages": [], "autoconnect": [],
        "devices": {"M": {
            "connections": [{"id": "uart-cli"}],
            "firmware": {"1.0": {"components": {"part": [{
                "file": "file:///nonexistent/part.bin", "md5": "00000000000000000000000000000000",
                "version": "1.0", "description": "Part", "connection": "uart-cli",
                "method": "dummyflasher"}]}}}}}})");
    const std::string refusal = "Catalog error: file://" + catalog.string() +
                                ": model \"M\", package 1.0, component \"part\" cannot be "
                                "updated: no device family programs method \"dummyflasher\"";
    const struct {
        const char* program;
        bool refused;
    } programs[] = {{KORVAN_UPDATE_PRODUCT, true}, {KORVAN_UPDATE_LAB, false}};
    for (const auto& p : programs) {
        SCOPED_TRACE(p.program);
        std::string output;
        // The home, cache and state directories point into the temporary directory, which keeps
        // the user's own out of the run.
        const int code = korvan::test::run_command(
            {"env", "HOME=" + dir.path().string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
             "XDG_STATE_HOME=" + (dir / "state").string(), p.program, "--catalog", catalog.string(),
             "update", "--yes"},
            &output);
        // One comparison serves both programs: the refusal must be present for the product and
        // absent for the lab program.
        EXPECT_EQ(output.find(refusal) != std::string::npos, p.refused) << output;
        if (p.refused)
            EXPECT_EQ(code, 1) << output;
        else
            EXPECT_EQ(output.find("Catalog error"), std::string::npos) << output;
    }
}

}  // namespace
