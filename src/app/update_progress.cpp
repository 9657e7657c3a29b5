/*
 * Turns a flasher's raw reports into what the user reads: a status line and a position on a gauge
 * that runs to 1000. The functions keep no state; the run adds gauge_share to its base after each
 * file and passes that base to gauge_value. Labels and locale are handed in too, so one report can
 * be worded differently for the log and the window.
 */
#include "app/update_progress.h"

#include <exception>

#include "util/format_compat.h"

namespace korvan::app {

StateLabels state_labels() {
    using S = IFlasher::State;
    return {{S::Initializing, "Initializing..."},
            {S::Waiting, "Waiting..."},
            {S::Downloading, "Downloading..."},
            {S::Checking, "Checking..."},
            {S::Programming, "Programming..."},
            {S::Erasing, "Erasing..."},
            {S::Verifying, "Verifying..."},
            {S::Reading, "Reading..."},
            {S::Done, "DONE."},
            {S::Cancelled, "CANCELLED."}};
}

std::string progress_status_text(const StateLabels& labels, const ProgressRecord& report,
                                 const std::locale& locale) {
    const std::string& label = labels.at(report.state);
    // While waiting, progress holds the seconds to show, so 5 gives "Waiting... 5s".
    if (report.state == IFlasher::State::Waiting)
        return format_compat::format(std::locale::classic(), "{} {}s", label, report.progress);
    // A first report may come before the flasher knows the size.
    const std::uint64_t percent = report.total == 0 ? 0 : report.current * 100 / report.total;
    return format_compat::format(locale, "{} {:>3}% ({:L} of {:L} bytes)", label, percent,
                                 report.current, report.total);
}

// Rounded down: three files get 333 each, so their bases are 0, 333 and 666.
std::uint64_t gauge_share(std::uint64_t file_count) {
    return file_count == 0 ? 1000 : 1000 / file_count;
}

std::uint64_t gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base) {
    // With progress 500, three files and base 333, 500 / 3 gives 166 and the gauge shows 499. In
    // the test below, 1000 - base cannot underflow because a base of 1000 or more is ruled out
    // first.
    const std::uint64_t scaled = file_count == 0 ? progress : progress / file_count;
    // A negative report arrives sign-extended, so the sum could wrap.
    if (base >= 1000 || scaled >= 1000 - base)
        return 1000;
    return scaled + base;
}

std::locale user_locale_or_classic(const std::function<void(const std::string&)>& warn) {
    try {
        // The empty name asks for the environment's locale; the constructor throws
        // std::runtime_error if the system cannot provide it.
        return std::locale("");
    } catch (const std::exception& e) {
        if (warn)
            warn(e.what());
        return std::locale::classic();
    }
}

}  // namespace korvan::app
