// A whole update of the lab device through the real wizard, measuring what
// the interface thread costs while three flashers report: its CPU time over
// the run against the wall time, and how many of the flashers' reports it
// showed. The interface thread waits on the run's condition variable between
// reports, so its CPU time should stay a small part of the wall time.
//
//   scripts/hermetic-run build/bench/update_run/update_run_bench [--runs=N] [--time-model]
//
// --time-model makes the lab's USB chip take the wire and latency time a
// real FT2232H would, so the flashers report at a real device's pace.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lab/korvan_lab/lab_catalog.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "wx_test_env.h"

using namespace korvan::test;

namespace {

int g_runs = 3;
bool g_time_model = false;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

TEST(UpdateRunBench, InterfaceThreadDuringAWholeLabUpdate) {
    KORVAN_REQUIRE_NETNS();
    KORVAN_REQUIRE_TOOLKIT();
    std::printf("USB time model %s\n", g_time_model ? "on" : "off");
    std::printf("%-4s %9s %14s %10s %13s %14s %14s\n", "run", "wall (s)", "UI CPU (s)", "UI CPU %",
                "process CPU", "reports made", "reports shown");
    for (int i = 1; i <= g_runs; ++i) {
        std::unique_ptr<LabBench> bench;
        try {
            korvan::lab::KorvanDeviceOptions options;
            options.time_model = g_time_model;
            bench = std::make_unique<LabBench>(options);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "the lab's Dante module cannot run here: " << e.what();
        }
        PrivateTemp temp;
        LabApp app(bench->catalog_text());
        AppInstanceGuard guard(&app);

        // From the run's first gauge value (the first entry starts) to its
        // last (the last entry ends), all on the interface thread.
        bool started = false;
        double cpu_start = 0, cpu_end = 0, process_start = 0, process_end = 0;
        std::chrono::steady_clock::time_point wall_start, wall_end;
        const LabRun run = run_lab_update(app, [&](const GaugeSample&) {
            if (!started) {
                started = true;
                cpu_start = thread_cpu_seconds();
                process_start = process_cpu_seconds();
                wall_start = std::chrono::steady_clock::now();
            }
            cpu_end = thread_cpu_seconds();
            process_end = process_cpu_seconds();
            wall_end = std::chrono::steady_clock::now();
        });
        ASSERT_EQ(run.step, "\u2705\uFE0F Update successful.") << run.detail;

        const double wall = std::chrono::duration<double>(wall_end - wall_start).count();
        const double cpu = cpu_end - cpu_start;
        // run_lab_update fails the run as well when the FPGA's fast transport fell back.
        const bool fell_back = run.result.find("fast transfer failed") != std::string::npos;
        std::printf("%-4d %9.2f %14.3f %9.1f%% %13.3f %14llu %14llu%s\n", i, wall, cpu,
                    wall > 0 ? 100.0 * cpu / wall : 0.0, process_end - process_start,
                    static_cast<unsigned long long>(run.tally.made),
                    static_cast<unsigned long long>(run.tally.shown),
                    fell_back ? "  FAILED: the FPGA's fast transport fell back" : "");
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            g_runs = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strcmp(argv[i], "--time-model") == 0)
            g_time_model = true;
    return RUN_ALL_TESTS();
}
