// korvan-update-lab-usb: the command line with the lab devices reached over
// the product's USB path (Debian's libftdi1 and libusb on chips emulated
// below libusb), as a script runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace korvan::test;

namespace {

// Enumeration and identification over USB: each chip is found at the
// location ids its port gives, with the serial numbers D2XX gives its
// interfaces, and its device answers as its model.
TEST(CliLabUsb, DevicesAreFoundAndIdentifiedOverUsb) {
    KORVAN_REQUIRE_NETNS();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;
    } cases[] = {
        {{"devices"},
         {"Korvan Lab KL-1 at loc:01100001",
          "(uart-cli): ok location=loc:01100001 serial=FT5KORV1A",
          "(uart-fpgaflash): ok location=loc:01100002 serial=FT5KORV1B"}},
        {{"--lab-devices", "2", "devices"},
         {"Korvan Lab KL-1 at loc:01100001", "Korvan Lab KL-1 at loc:01200001",
          "(uart-fpgaflash): ok location=loc:01200002 serial=FT5KORV2B"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& arg : c.args)
            line += arg + " ";
        SCOPED_TRACE(line);
        TempDir dir{"korvan-cli-usb"};
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null",
                                         KORVAN_UPDATE_LAB_USB};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Subprocess::Options options;
        options.stdout_file = dir / "out";
        options.stderr_file = dir / "err";
        options.env = {{"HOME", dir.path().string()},
                       {"XDG_STATE_HOME", (dir / "state").string()},
                       {"XDG_CACHE_HOME", (dir / "cache").string()}};
        Subprocess run(argv, options);
        EXPECT_EQ(run.wait(std::chrono::seconds(120)), 0);
        const std::string out = read_file(dir / "out") + read_file(dir / "err");
        for (const auto& part : c.said)
            EXPECT_NE(out.find(part), std::string::npos) << part << " in:\n" << out;
    }
}

}  // namespace
