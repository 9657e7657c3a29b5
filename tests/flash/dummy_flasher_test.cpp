/*
 * The simulated flasher runs here with no delay between steps, and its progress reports are
 * compared one by one with a computed sequence. A recorder stores each report and then calls an
 * optional hook, through which a test can cancel in the middle of a run. The remaining tests cover
 * a cancel issued before the run and the text for each state.
 */
#include "flash/dummy_flasher.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

using State = IFlasher::State;
struct Report {
    State state;
    int progress, current, total;
    bool cancellable;
    bool operator==(const Report&) const = default;
};

// The callback captures this, so a Recorder must stay at the same address while its flasher can
// still report.
struct Recorder {
    std::vector<Report> reports;
    std::function<void(const Report&)> on_report;
    void attach(IFlasher& f) {
        f.set_progress_callback([this](State s, int p, int c, int t, bool can) {
            // The report is stored before the hook runs, so the one that triggers a cancel is
            // counted too.
            reports.push_back({s, p, c, t, can});
            if (on_report)
                on_report(reports.back());
        });
    }
};

TEST(DummyFlasher, ReportsThreePhasesThenDone) {
    DummyFlasher flasher;
    // A zero step removes the simulated waiting time.
    flasher.m_step = std::chrono::milliseconds(0);
    Recorder rec;
    rec.attach(flasher);

    ASSERT_TRUE(flasher.flash("ignored.bin"));

    std::vector<Report> expected;
    const std::tuple<State, int, bool> phases[] = {
        {State::Downloading, 0, true}, {State::Checking, 333, true}, {State::Programming, 666, false}};
    for (auto [state, base, can] : phases) {
        // Each step adds 11 to the phase's base: the last Checking step, k = 29, reports 333 + 319
        // = 652.
        for (int k = 0; k < 30; ++k)
            expected.push_back({state, base + 11 * k, k, 30, can});
        // Downloading and Checking close with a report of 30 of 30, at 333 and 666. Programming
        // has none of its own: Done at 1000 takes its place, giving 31 + 31 + 30 + 1 = 93 reports.
        if (state != State::Programming)
            expected.push_back({state, base + 333, 30, 30, true});
    }
    expected.push_back({State::Done, 1000, 30, 30, false});
    EXPECT_EQ(rec.reports, expected);
}

// Cancel during a polled phase ends the run at the next step; during
// programming it is ignored.
TEST(DummyFlasher, CancelHonouredOnlyBeforeProgramming) {
    const struct {
        State cancel_in;
        bool expect_result;
        size_t expect_reports;
    } cases[] = {
        {State::Downloading, false, 6 + 1},      // reports k=0..5, then Cancelled
        {State::Checking, false, 31 + 6 + 1},    // download phase, check k=0..5, Cancelled
        {State::Programming, true, 31 + 31 + 31},  // unaffected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(IFlasher::state_label(c.cancel_in));
        DummyFlasher flasher;
        flasher.m_step = std::chrono::milliseconds(0);
        Recorder rec;
        rec.on_report = [&](const Report& r) {
            // Step 5 is the sixth report of a phase, and the next one must already be Cancelled.
            if (r.state == c.cancel_in && r.current == 5)
                flasher.cancel();
        };
        rec.attach(flasher);
        EXPECT_EQ(flasher.flash(""), c.expect_result);
        // This has to hold before back() is used, which needs a report to exist.
        ASSERT_EQ(rec.reports.size(), c.expect_reports);
        const Report& last = rec.reports.back();
        if (c.expect_result)
            EXPECT_EQ(last, (Report{State::Done, 1000, 30, 30, false}));
        else
            EXPECT_EQ(last, (Report{State::Cancelled, 1000, 30, 30, false}));
    }
}

TEST(DummyFlasher, CancelBeforeFlashHasNoEffect) {
    DummyFlasher flasher;
    flasher.m_step = std::chrono::milliseconds(0);
    flasher.cancel();
    // A cancel made while nothing runs must not be remembered by the next flash().
    EXPECT_TRUE(flasher.flash(""));
}

TEST(IFlasher, StateLabels) {
    const std::pair<State, const char*> labels[] = {
        {State::Initializing, "Initializing..."}, {State::Waiting, "Waiting..."},
        {State::Downloading, "Downloading..."},   {State::Checking, "Checking..."},
        {State::Programming, "Programming..."},   {State::Erasing, "Erasing..."},
        {State::Verifying, "Verifying..."},       {State::Reading, "Reading..."},
        {State::Done, "Done"},                   {State::Cancelled, "CANCELLED."}};
    // EXPECT_STREQ compares the characters, not the pointers, and the number printed on failure
    // names the state.
    for (auto [state, label] : labels)
        EXPECT_STREQ(IFlasher::state_label(state), label) << static_cast<int>(state);
}

}  // namespace
