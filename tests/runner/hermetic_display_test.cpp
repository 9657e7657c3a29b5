// Two hermetic runs started at once each see their own X server only: each
// opens a window with a title of its own and lists the windows of every
// server it can reach through the socket files of /tmp/.X11-unix; the other
// run's title must not be among them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using namespace korvan::test;
namespace fs = std::filesystem;

TEST(HermeticRunner, TwoRunsAtOnceSeeOnlyTheirOwnDisplay) {
    // The runs below make namespaces of their own, as the suite's run did.
    KORVAN_REQUIRE_NETNS();
    TempDir dir("korvan-two-runs");
    const std::vector<std::string> titles = {"korvan-run-one-" + std::to_string(::getpid()),
                                             "korvan-run-two-" + std::to_string(::getpid())};
    std::vector<std::unique_ptr<Subprocess>> runs;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        Subprocess::Options options;
        options.stdout_file = dir / ("out-" + std::to_string(i));
        options.stderr_file = dir / ("err-" + std::to_string(i));
        // A fresh run, not the suite's: no display and no namespace inherited.
        runs.push_back(std::make_unique<Subprocess>(
            std::vector<std::string>{
                "env", "-u", "KORVAN_HERMETIC", "-u", "DISPLAY", "-u", "KORVAN_PRIVATE_X11", "-u",
                "WAYLAND_DISPLAY", (source_dir() / "scripts/hermetic-run").string(),
                KORVAN_X_DISPLAY_PROBE, titles[i], (dir / ("ready-" + std::to_string(i))).string(),
                (dir / "go").string()},
            options));
    }
    // Both windows exist before either run looks.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto both_ready = [&] {
        return fs::exists(dir / "ready-0") && fs::exists(dir / "ready-1");
    };
    while (!both_ready() && std::chrono::steady_clock::now() < end &&
           (runs[0]->running() || fs::exists(dir / "ready-0")) &&
           (runs[1]->running() || fs::exists(dir / "ready-1")))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ready = both_ready();
    dir.write("go", "go");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        const int code = runs[i]->wait(std::chrono::seconds(60));
        const std::string out = read_file(dir / ("out-" + std::to_string(i)));
        const std::string err = read_file(dir / ("err-" + std::to_string(i)));
        if (err.find("cannot create a private network namespace") != std::string::npos ||
            err.find("Xvfb") != std::string::npos)
            GTEST_SKIP() << "a second run cannot have a namespace or display here: " << err;
        ASSERT_TRUE(ready) << out << err;
        ASSERT_EQ(code, 0) << out << err;
        EXPECT_EQ(err.find("cannot mount a private /tmp/.X11-unix"), std::string::npos) << err;
        EXPECT_NE(out.find(": " + titles[i] + "\n"), std::string::npos)
            << "the run does not see its own window:\n"
            << out;
        EXPECT_EQ(out.find(titles[1 - i]), std::string::npos)
            << "the run reached the other run's X server:\n"
            << out;
    }
}

}  // namespace
