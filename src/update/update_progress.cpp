/*
 * Turns a flasher's raw reports into what a face shows: a status line, a percent, a rate, the time
 * left and a gauge position. counts_bytes decides for both status texts and for PhaseRate whether
 * a report has byte figures to show. Reported counts may exceed their total, so they are clamped
 * or refused before any arithmetic. PhaseRate and LinePacer keep state between calls, and
 * LinePacer relies on its caller to call drawn() after each drawing.
 */
#include "update/update_progress.h"

#include <algorithm>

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

bool counts_bytes(const ProgressRecord& report) {
    using S = IFlasher::State;
    switch (report.state) {
        case S::Downloading:
        case S::Erasing:
        case S::Programming:
        case S::Verifying:
        case S::Reading:
            return report.total > 0;
        default:
            return false;
    }
}

// Rounds down: 983040 of 1048576 gives 93, and 100 appears only once the count reaches the total.
std::uint64_t phase_percent(const ProgressRecord& report) {
    if (report.total == 0)
        return 0;
    // A count beyond its total (or arriving sign-extended) is a full phase.
    return std::min<std::uint64_t>(report.current, report.total) * 100 / report.total;
}

std::string progress_status_text(const StateLabels& labels, const ProgressRecord& report,
                                 const std::locale& locale, const StatusFormats& formats) {
    const std::string& label = labels.at(report.state);
    // Must come before the byte test, because `progress` holds seconds in this state and no
    // percent applies.
    if (report.state == IFlasher::State::Waiting)
        return format_compat::format(std::locale::classic(), formats.waiting, label,
                                     report.progress);
    if (!counts_bytes(report))
        return label;
    return format_compat::format(locale, formats.counts, label, phase_percent(report),
                                 report.current, report.total);
}

std::string gauge_status_text(const StateLabels& labels, const ProgressRecord& report,
                              std::uint64_t gauge, const std::locale& locale,
                              const StatusFormats& formats) {
    if (report.state == IFlasher::State::Waiting || !counts_bytes(report))
        return progress_status_text(labels, report, locale, formats);
    // The gauge runs in thousandths, so 57 reads as 5%.
    return format_compat::format(locale, formats.gauge_counts, labels.at(report.state),
                                 std::min(report.current, report.total), report.total,
                                 std::min<std::uint64_t>(gauge, 1000) / 10);
}

void PhaseRate::take(const ProgressRecord& report, Clock::time_point now) {
    if (m_state != report.state) {
        m_state = report.state;
        m_start = now;
        m_start_bytes = report.current;
    }
    m_now = now;
    m_last = report;
}

std::optional<double> PhaseRate::bytes_per_second() const {
    // The last test keeps the unsigned subtraction below from wrapping and the rate above zero,
    // since seconds_left divides by it. From 1000 bytes to 3000 in two seconds is 1000 bytes per
    // second.
    if (!m_state || !counts_bytes(m_last) || m_now - m_start < kSettle ||
        m_last.current <= m_start_bytes)
        return std::nullopt;
    const double seconds = std::chrono::duration<double>(m_now - m_start).count();
    return static_cast<double>(m_last.current - m_start_bytes) / seconds;
}

std::optional<std::uint64_t> PhaseRate::seconds_left() const {
    const auto rate = bytes_per_second();
    if (!rate || m_last.current > m_last.total)
        return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<double>(m_last.total - m_last.current) / *rate);
}

bool LinePacer::take(const std::string& text, int value, bool new_phase, Clock::time_point now) {
    m_text = text;
    m_value = value;
    // Compares with what was last drawn, not last taken, so a line that returns to what is on
    // screen needs no drawing.
    if (!changed())
        return false;
    return new_phase || !m_drawn_at || now - *m_drawn_at >= kInterval;
}

bool LinePacer::due(Clock::time_point now) const {
    return changed() && (!m_drawn_at || now - *m_drawn_at >= kInterval);
}

void LinePacer::drawn(Clock::time_point now) {
    m_drawn_text = m_text;
    m_drawn_value = m_value;
    m_drawn_at = now;
}

// Rounds down: three files get 333 each, 999 together.
std::uint64_t gauge_share(std::uint64_t file_count) {
    return file_count == 0 ? 1000 : 1000 / file_count;
}

// Progress 500 in one of four files above base 250 gives 125 + 250 = 375.
std::uint64_t gauge_value(std::uint64_t progress, std::uint64_t file_count, std::uint64_t base) {
    const std::uint64_t scaled = file_count == 0 ? progress : progress / file_count;
    // A negative report arrives sign-extended, so the sum could wrap.
    if (base >= 1000 || scaled >= 1000 - base)
        return 1000;
    return scaled + base;
}

}  // namespace korvan::update
