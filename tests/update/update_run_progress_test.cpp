// The update run's window-free parts: status line, labels and gauge arithmetic.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <string>
#include <vector>

#include "update/run_outcome.h"
#include "update/update_progress.h"
#include "util/user_locale.h"

using korvan::update::gauge_share;
using korvan::update::gauge_value;
using korvan::update::progress_status_text;
using korvan::update::ProgressRecord;
using korvan::update::state_labels;
using State = IFlasher::State;

namespace {

// A locale that groups thousands with '.', whatever the machine has installed.
struct DotGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

std::locale grouping_locale() {
    return std::locale(std::locale::classic(), new DotGrouping);
}

ProgressRecord report(State state, std::uint64_t progress, std::uint64_t current,
                      std::uint64_t total) {
    ProgressRecord r;
    r.state = state;
    r.progress = progress;
    r.current = current;
    r.total = total;
    return r;
}

}  // namespace

TEST(UpdateRunProgress, EveryStateHasItsLabel) {
    const auto labels = state_labels();
    ASSERT_EQ(labels.size(), 10u);
    EXPECT_EQ(labels.at(State::Initializing), "Initializing...");
    EXPECT_EQ(labels.at(State::Reading), "Reading...");
    EXPECT_EQ(labels.at(State::Done), "Done");
    EXPECT_EQ(labels.at(State::Cancelled), "CANCELLED.");
}

TEST(UpdateRunProgress, StatusTextForEachKindOfReport) {
    const auto labels = state_labels();
    struct Case {
        ProgressRecord report;
        std::string expected;
    };
    const Case cases[] = {
        // Waiting shows seconds, in classic digits, whatever the locale.
        {report(State::Waiting, 3, 0, 0), "Waiting... 3s"},
        {report(State::Waiting, 12345, 0, 0), "Waiting... 12345s"},
        // Byte counts grouped by the locale, percentage right-aligned.
        {report(State::Programming, 500, 1234567, 2469134),
         "Programming...  50% (1.234.567 of 2.469.134 bytes)"},
        {report(State::Erasing, 0, 0, 100), "Erasing...   0% (0 of 100 bytes)"},
        // The percent is of the phase's bytes, not the component's weighted
        // progress (the FPGA's programming ends at 750 of its 1000 steps).
        {report(State::Programming, 750, 1048576, 1048576),
         "Programming... 100% (1.048.576 of 1.048.576 bytes)"},
        {report(State::Erasing, 40, 983040, 1048576),
         "Erasing...  93% (983.040 of 1.048.576 bytes)"},
        // Phases that count no bytes show their label alone: no "0 of 0
        // bytes" before the STM32 knows its size, no count while the Dante
        // module checks its image or once a component is done.
        {report(State::Initializing, 0, 0, 0), "Initializing..."},
        {report(State::Checking, 333, 0, 10240), "Checking..."},
        {report(State::Done, 1000, 30, 30), "Done"},
        {report(State::Programming, 0, 7, 0), "Programming..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progress_status_text(labels, c.report, grouping_locale()), c.expected);
}

// Beside a gauge the line gives the gauge's figure, never the phase's own
// percent: "Erasing... 93%" beside a bar at 5% gave two numbers for one bar.
TEST(UpdateRunProgress, TheLineBesideAGaugeGivesTheGaugesFigure) {
    using korvan::update::gauge_status_text;
    const auto labels = state_labels();
    struct Case {
        ProgressRecord report;
        std::uint64_t gauge;
        std::string expected;
    };
    const Case cases[] = {
        // The FPGA erases its first 64 KiB sectors: most of the phase, a
        // twentieth of the component.
        {report(State::Erasing, 40, 983040, 1048576), 40,
         "Erasing... 983.040 of 1.048.576 bytes, 4% in all"},
        {report(State::Programming, 750, 1048576, 1048576), 750,
         "Programming... 1.048.576 of 1.048.576 bytes, 75% in all"},
        // One component of two alone on the gauge: its slice of the run.
        {report(State::Programming, 500, 1500, 3000), 750,
         "Programming... 1.500 of 3.000 bytes, 75% in all"},
        // A count beyond its total, a gauge beyond its end: neither is shown past it.
        {report(State::Verifying, 990, 5000, 4096), 1200,
         "Verifying... 4.096 of 4.096 bytes, 100% in all"},
        // Phases without bytes and waiting read as the status line does.
        {report(State::Checking, 333, 0, 10240), 333, "Checking..."},
        {report(State::Initializing, 0, 0, 0), 0, "Initializing..."},
        {report(State::Waiting, 3, 0, 0), 500, "Waiting... 3s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gauge_status_text(labels, c.report, c.gauge, grouping_locale()), c.expected);
    // The format comes translated from the window, as the others do.
    korvan::update::StatusFormats formats;
    formats.gauge_counts = "{}: {:L}/{:L}, {} %";
    EXPECT_EQ(gauge_status_text(labels, report(State::Reading, 100, 2048, 4096), 100,
                                grouping_locale(), formats),
              "Reading...: 2.048/4.096, 10 %");
}

// The rate and the time left are the phase's, told only once the phase has
// moved bytes for a while; a phase without bytes never has them.
TEST(UpdateRunProgress, RateAndTimeLeftOnlyOnceKnown) {
    using korvan::update::PhaseRate;
    const PhaseRate::Clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    PhaseRate rate;
    rate.take(report(State::Programming, 0, 0, 10000), at(0));
    EXPECT_FALSE(rate.bytes_per_second());
    EXPECT_FALSE(rate.seconds_left());
    // Too early to tell.
    rate.take(report(State::Programming, 100, 1000, 10000), at(100));
    EXPECT_FALSE(rate.bytes_per_second());
    rate.take(report(State::Programming, 200, 2000, 10000), at(1000));
    ASSERT_TRUE(rate.bytes_per_second());
    EXPECT_DOUBLE_EQ(*rate.bytes_per_second(), 2000.0);
    EXPECT_EQ(rate.seconds_left(), 4u);
    // A new phase starts its own measure, from the bytes it began with.
    rate.take(report(State::Verifying, 800, 0, 10000), at(1100));
    EXPECT_FALSE(rate.bytes_per_second());
    rate.take(report(State::Verifying, 800, 0, 10000), at(3000));
    EXPECT_FALSE(rate.bytes_per_second()) << "nothing moved: no rate, not 0 B/s";
    EXPECT_FALSE(rate.seconds_left());
    // Checking counts no bytes, however long it takes.
    rate.take(report(State::Checking, 333, 0, 10240), at(4000));
    rate.take(report(State::Checking, 333, 0, 10240), at(9000));
    EXPECT_FALSE(rate.bytes_per_second());
    EXPECT_FALSE(rate.seconds_left());
}

// A line is redrawn at most ten times a second, a new phase at once, and
// never when nothing changed; what was held back is drawn once due.
TEST(UpdateRunProgress, ALineIsRedrawnAtMostTenTimesASecond) {
    using korvan::update::LinePacer;
    const LinePacer::Clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    LinePacer pacer;
    struct Step {
        int ms;
        const char* text;
        int value;
        bool new_phase;
        bool draw;
    };
    const Step steps[] = {
        {0, "Erasing 0%", 0, true, true},       // the first at once
        {30, "Erasing 10%", 25, false, false},  // too soon
        {60, "Erasing 20%", 50, false, false},      {100, "Erasing 20%", 50, false, true},  // due
        {120, "Erasing 20%", 50, false, false},      // nothing changed
        {150, "Programming 0%", 250, true, true},    // a new phase at once
        {160, "Programming 0%", 250, false, false},  // unchanged
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ms);
        const bool draw = pacer.take(step.text, step.value, step.new_phase, at(step.ms));
        EXPECT_EQ(draw, step.draw);
        if (draw)
            pacer.drawn(at(step.ms));
    }
    // Held back, then due at the first look once the interval has passed.
    EXPECT_FALSE(pacer.take("Programming 5%", 300, false, at(200)));
    EXPECT_FALSE(pacer.due(at(249)));
    EXPECT_TRUE(pacer.due(at(250)));
    EXPECT_EQ(pacer.text(), "Programming 5%");
    EXPECT_EQ(pacer.value(), 300);
}

TEST(UpdateRunProgress, StateWithoutLabelThrowsForTheFailurePath) {
    const auto labels = state_labels();
    EXPECT_THROW(progress_status_text(labels, report(static_cast<State>(42), 0, 0, 0),
                                      std::locale::classic()),
                 std::out_of_range);
}

TEST(UpdateRunProgress, GaugeScalesEachEntryOntoItsSlice) {
    // Two entries: the first runs 0..500, the second 500..1000.
    EXPECT_EQ(gauge_share(2), 500u);
    EXPECT_EQ(gauge_value(0, 2, 0), 0u);
    EXPECT_EQ(gauge_value(1000, 2, 0), 500u);
    EXPECT_EQ(gauge_value(0, 2, 500), 500u);
    EXPECT_EQ(gauge_value(1000, 2, 500), 1000u);
    // Three entries: integer shares, the last capped at 1000.
    EXPECT_EQ(gauge_share(3), 333u);
    EXPECT_EQ(gauge_value(1000, 3, 666), 999u);
    // More than 1000 entries: no slice, and still no wrap.
    EXPECT_EQ(gauge_share(1001), 0u);
    EXPECT_EQ(gauge_value(1000, 1001, 0), 0u);
    // Never beyond 1000, also for a negative report arriving sign-extended.
    EXPECT_EQ(gauge_value(5000, 1, 0), 1000u);
    EXPECT_EQ(gauge_value(static_cast<std::uint64_t>(-1), 1, 500), 1000u);
    // No file count: the whole gauge, no division by zero.
    EXPECT_EQ(gauge_share(0), 1000u);
    EXPECT_EQ(gauge_value(400, 0, 0), 400u);
}

TEST(UpdateRunOutcome, CancelOrFailureSkipsTheRestAndOnlyAllUpdatedIsSuccess) {
    using O = korvan::update::ComponentOutcome;
    struct Step {
        O outcome;
        bool stop_requested;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // the components that ran, in order
        std::string summary;
        bool success;
    };
    const Case cases[] = {
        {"all programmed",
         {{O::Updated, false}, {O::Updated, false}, {O::Updated, false}},
         "A: updated\nB: updated\nC: updated",
         true},
        {"first cancelled", {{O::Cancelled, true}}, "A: cancelled\nB: skipped\nC: skipped", false},
        {"failure in the middle",
         {{O::Updated, false}, {O::Failed, false}},
         "A: updated\nB: failed\nC: skipped",
         false},
        // Cancel asked while the flasher could not stop: it finishes, the rest do not start.
        {"stop asked, component completed",
         {{O::Updated, true}},
         "A: updated\nB: skipped\nC: skipped",
         false},
        {"stop asked during the last",
         {{O::Updated, false}, {O::Updated, false}, {O::Updated, true}},
         "A: updated\nB: updated\nC: updated",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvan::update::RunOutcome run({"A", "B", "C"});
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const bool go_on = run.record(i, c.steps[i].outcome, c.steps[i].stop_requested);
            // Only a component programmed without a stop request lets the run go on.
            EXPECT_EQ(go_on, c.steps[i].outcome == O::Updated && !c.steps[i].stop_requested);
        }
        EXPECT_EQ(run.summary(), c.summary);
        EXPECT_EQ(run.all_updated(), c.success);
    }
    // Nothing selected is never a success.
    EXPECT_FALSE(korvan::update::RunOutcome().all_updated());
    korvan::update::RunOutcome early({"A", "B"});
    early.skip_pending();
    EXPECT_EQ(early.summary(), "A: skipped\nB: skipped");
    // The window shows each word through its translation; the names stay.
    EXPECT_EQ(early.summary([](const char* word) { return "<" + std::string(word) + ">"; }),
              "A: <skipped>\nB: <skipped>");
}

// The ending lists every component of the package: what the run made of the
// ones it took, and of the others whether the device already has the version.
TEST(UpdateRunOutcome, ThePackagesSummaryEndsEveryRow) {
    using O = korvan::update::ComponentOutcome;
    using korvan::update::ComponentRow;
    auto row = [](std::string name, std::string current, std::string version, bool selected) {
        ComponentRow r;
        r.description = std::move(name);
        r.current = std::move(current);
        r.version = std::move(version);
        r.selected = selected;
        return r;
    };
    const std::vector<ComponentRow> rows = {row("Dante module", "4.2.0", "4.2.0", false),
                                            row("FPGA", "1.0.0", "1.1.0", true),
                                            row("Controller (STM32)", "1.0.0", "1.1.0", false)};
    struct Case {
        const char* name;
        std::vector<std::string> ran;
        std::vector<O> outcomes;
        std::string reason;  // of the last component that ran
        std::string summary;
    };
    const Case cases[] = {
        {"one updated beside one installed and one left out",
         {"FPGA"},
         {O::Updated},
         "",
         "Dante module: already installed\nFPGA: updated\nController (STM32): left out"},
        {"a failure keeps its reason",
         {"FPGA"},
         {O::Failed},
         "The FPGA still reports 1.0.0 after 1.1.0 was programmed",
         "Dante module: already installed\nFPGA: failed (The FPGA still reports 1.0.0 after "
         "1.1.0 was programmed)\nController (STM32): left out"},
        // A component of the run that no row names is not lost.
        {"a component no row names",
         {"FPGA", "Bootloader"},
         {O::Cancelled, O::Skipped},
         "",
         "Dante module: already installed\nFPGA: cancelled\nController (STM32): left "
         "out\nBootloader: skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvan::update::RunOutcome run(c.ran);
        for (std::size_t i = 0; i < c.outcomes.size(); ++i)
            run.confirm(i, c.outcomes[i], i + 1 == c.outcomes.size() ? c.reason : std::string(),
                        "");
        EXPECT_EQ(korvan::update::package_summary(run, rows), c.summary);
    }
    // Each word through the window's translation; the names stay.
    EXPECT_EQ(korvan::update::package_summary(
                  korvan::update::RunOutcome({"FPGA"}), rows,
                  [](const char* word) { return "<" + std::string(word) + ">"; }),
              "Dante module: <already installed>\nFPGA: <not started>\nController (STM32): "
              "<left out>");
}

TEST(UpdateRunProgress, UnusableUserLocaleFallsBackToTheClassicOne) {
    const char* old = std::getenv("LC_ALL");
    const std::string saved = old ? old : "";
    setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    std::string why;
    const std::locale locale =
        korvan::util::user_locale_or_classic([&](const std::string& text) { why = text; });
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
    EXPECT_EQ(locale, std::locale::classic());
    EXPECT_FALSE(why.empty());
    // The status line still shows, with classic digits.
    EXPECT_EQ(
        progress_status_text(state_labels(), report(State::Programming, 500, 1500, 3000), locale),
        "Programming...  50% (1500 of 3000 bytes)");
}
