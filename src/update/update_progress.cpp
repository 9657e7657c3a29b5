#include "update/update_progress.h"

#include "util/format_compat.h"

namespace korvan::update {

StateLabels state_labels() {
    using S = IFlasher::State;
    StateLabels labels;
    for (const S state : {S::Initializing, S::Waiting, S::Downloading, S::Checking, S::Programming,
                          S::Erasing, S::Verifying, S::Reading, S::Done, S::Cancelled})
        labels.emplace(state, IFlasher::state_label(state));
    return labels;
}

std::string progress_status_text(const StateLabels& labels, const ProgressRecord& report,
                                 const std::locale& locale, const StatusFormats& formats) {
    const std::string& label = labels.at(report.state);
    if (report.state == IFlasher::State::Waiting)
        return format_compat::format(std::locale::classic(), formats.waiting, label,
                                     report.progress);
    // A first report may come before the flasher knows the size.
    const std::uint64_t percent = report.total == 0 ? 0 : report.current * 100 / report.total;
    return format_compat::format(locale, formats.counts, label, percent, report.current,
                                 report.total);
}

std::uint64_t gauge_share(std::uint64_t file_count) {
    return file_count == 0 ? 1000 : 1000 / file_count;
}

std::uint64_t gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base) {
    const std::uint64_t scaled = file_count == 0 ? progress : progress / file_count;
    // A negative report arrives sign-extended, so the sum could wrap.
    if (base >= 1000 || scaled >= 1000 - base)
        return 1000;
    return scaled + base;
}

}  // namespace korvan::update
