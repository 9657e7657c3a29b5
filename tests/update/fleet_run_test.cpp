// Several devices written at once: never more than --jobs at a time, and
// once a cancel comes no further device starts while those at work are
// each asked to stop.
#include "update/fleet_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "update/update_session.h"

using korvan::test::TempDir;
using namespace korvan::update;

namespace {

TEST(FleetRun, AtMostJobsAtOnceAndNoneStartsAfterACancel) {
    TempDir cache("korvan-fleet");
    std::vector<std::unique_ptr<UpdateSession>> owned;
    std::vector<UpdateSession*> sessions;
    for (int i = 0; i < 4; ++i) {
        owned.push_back(std::make_unique<UpdateSession>("{}", cache.path()));
        sessions.push_back(owned.back().get());
    }
    FleetRun fleet;
    std::mutex mutex;
    std::condition_variable changed;
    int at_once = 0;
    int most = 0;
    bool go = false;
    std::vector<std::size_t> written;
    std::vector<std::size_t> not_started;
    std::vector<FleetRun::Stop> stops;
    // Cancels once two devices are at work, then lets them end.
    std::thread user([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return at_once == 2; });
        lock.unlock();
        stops = fleet.cancel();
        lock.lock();
        go = true;
        changed.notify_all();
    });
    fleet.run(
        sessions, 2,
        [&](std::size_t k) {
            std::unique_lock lock(mutex);
            written.push_back(k);
            most = std::max(most, ++at_once);
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
            --at_once;
        },
        [&](std::size_t k) {
            std::lock_guard lock(mutex);
            not_started.push_back(k);
        });
    user.join();
    EXPECT_FALSE(fleet.running());
    EXPECT_EQ(most, 2);
    std::sort(written.begin(), written.end());
    std::sort(not_started.begin(), not_started.end());
    EXPECT_EQ(written, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(not_started, (std::vector<std::size_t>{2, 3}));
    // Both at work were asked; neither had a flasher at work.
    ASSERT_EQ(stops.size(), 2u);
    for (const FleetRun::Stop& stop : stops)
        EXPECT_FALSE(stop.flashing);
}

// The devices' checks before a run: every device once, as many at a time
// as asked (not fewer, so that slow checks overlap) and never more.
TEST(FleetRun, ForEachAtOnceCallsEachOnceWithAtMostThatManyAtATime) {
    struct Case {
        std::size_t count;
        int at_once;
        int most;  // at a time, once every thread has its call
    };
    for (const Case& c : {Case{7, 3, 3}, Case{2, 5, 2}, Case{3, 0, 1}, Case{0, 4, 0}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", at once " + std::to_string(c.at_once));
        std::mutex mutex;
        std::condition_variable changed;
        int now = 0;
        int most = 0;
        std::vector<int> calls(c.count, 0);
        for_each_at_once(c.count, c.at_once, [&](std::size_t k) {
            std::unique_lock lock(mutex);
            ++calls.at(k);
            most = std::max(most, ++now);
            changed.notify_all();
            // The first calls wait until all expected at once have come.
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return most >= c.most; });
            --now;
        });
        EXPECT_EQ(most, c.most);
        EXPECT_EQ(calls, std::vector<int>(c.count, 1));
    }
}

}  // namespace
