// A session recorded over the product's USB path (korvan-update-lab-usb:
// the usb backend, libftdi1 and libusb on the emulated chip) replays in the
// virtual lab with the same ending: the recording is made at the D2XX
// boundary, above whichever backend is linked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/session_record.h"
#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using nlohmann::json;
using namespace korvan::test;

namespace {

// Runs the program to its end and returns its exit code. `err` receives the whole of its stderr,
// replacing what an earlier run left there; stdout stays in `home`.
int run_program(const char* program, const std::vector<std::string>& args, const TempDir& home,
                std::string* err) {
    // The shell takes `program` as $0 and the rest as "$@", so arguments with spaces stay whole.
    // Stdin is at end of file, so a prompt cannot wait for a terminal, and exec makes the exit
    // code the program's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", program};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess::Options options;
    options.stdout_file = home / "out";
    options.stderr_file = home / "err";
    options.env = {{"HOME", home.path().string()},
                   {"XDG_STATE_HOME", (home / "state").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()}};
    Subprocess run(argv, options);
    const int code = run.wait(std::chrono::seconds(200));
    *err = read_file(home / "err");
    return code;
}

TEST(UsbPathReplay, ARecordingOverUsbReplaysWithTheSameEnding) {
    KORVAN_REQUIRE_NETNS();
    TempDir files{"korvan-usb-replay"};
    const std::string recorded = (files / "usb.ksr").string();
    const std::string replayed = (files / "replayed.ksr").string();
    std::string err;
    TempDir record_home{"korvan-usb-record"};
    const int code =
        run_program(KORVAN_UPDATE_LAB_USB,
                    {"--record", recorded, "update", "--yes", "--version", "1.0.0", "--reinstall"},
                    record_home, &err);
    ASSERT_EQ(code, 0) << err;
    // A second home, so the replay finds no state or cache left by the recording run.
    TempDir replay_home{"korvan-usb-replay-home"};
    // No update command is given here: the replay takes it from the recording.
    EXPECT_EQ(run_program(KORVAN_UPDATE_LAB, {"--replay", recorded, "--record", replayed},
                          replay_home, &err),
              code)
        << err;
    EXPECT_NE(err.find("replay: ended as recorded"), std::string::npos) << err;
    const auto original = session_record::read_session(recorded);
    const auto again = session_record::read_session(replayed);
    // The journal is read from the last line, so that line must be the ending.
    ASSERT_EQ(again.back().value("k", ""), "end");
    EXPECT_EQ(again.back()["journal"], original.back()["journal"]);
    // Two empty journals would also compare equal; the count rules that out.
    EXPECT_EQ(again.back()["journal"].size(), 3u) << "every component was updated";
}

}  // namespace
