#include "update/flash_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "flash/flasher_factory.h"
#include "update/component_run.h"
#include "update/run_plan.h"
#include "util/scope_exit.h"

namespace korvan::update {

namespace {

// How long the run waits for a report before it looks at its face again.
constexpr std::chrono::milliseconds kReportWait(100);
// The shortest time between two rounds of reports handed to the face: the
// newest of each component then, never every report of a fast flasher.
constexpr std::chrono::milliseconds kReportPace(100);

// The log's line for the first report of a state; never throws, as it runs
// on the flash thread inside the flasher's report.
void log_state(const std::string& entry, const ProgressRecord& report) {
    try {
        SPDLOG_INFO("{}: {}", entry,
                    progress_status_text(state_labels(), report, std::locale::classic()));
    } catch (const std::exception&) {
        SPDLOG_WARN("{}: unknown state {}", entry, static_cast<int>(report.state));
    }
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// What a flasher warns of, logged as it warns (on its flash thread) and
// shown by the face from the run's thread.
class WarningQueue {
public:
    void add(const std::string& text) {
        try {
            SPDLOG_WARN("{}", text);
            std::lock_guard lock(m_mutex);
            m_texts.push_back(text);
        } catch (const std::exception&) {
        }
    }
    std::vector<std::string> take() {
        std::vector<std::string> now;
        std::lock_guard lock(m_mutex);
        now.swap(m_texts);
        return now;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

}  // namespace

RunOutcome FlashRun::run(const nlohmann::json& device, const json_utils::Variables& variables,
                         const nlohmann::json& parallel, const Events& events, std::string* error) {
    using nlohmann::json;
    RunOutcome outcome;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = false;
        m_not_started = 0;
    }
    m_made = 0;
    m_shown = 0;
    try {
        const json connections = json_utils::fill_variables(device.at("connections"), variables);
        const json components =
            json_utils::fill_variables(device.at("install").at("components"), variables);
        // Every selected entry is read before any device is touched.
        const std::vector<PlannedComponent> selected = selected_components(components);
        outcome = RunOutcome(descriptions(selected));
        SPDLOG_INFO("update run: {} file(s) selected", selected.size());
        const auto stages = run_stages(selected, parallel);
        {
            std::lock_guard lock(m_mutex);
            m_not_started = selected.size();
        }
        for (const auto& stage : stages) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    break;
                m_not_started -= std::min(m_not_started, stage.size());
            }
            if (!run_stage(stage, selected, connections, events, outcome, error))
                break;
        }
        if (outcome.size() > 0 && !outcome.all_updated()) {
            bool pending = false;
            for (std::size_t i = 0; i < outcome.size(); ++i)
                pending = pending || outcome.outcome(i) == ComponentOutcome::Pending;
            if (pending)
                SPDLOG_INFO("the remaining component(s) are skipped");
            outcome.skip_pending();
        }
        SPDLOG_INFO("update run: {} progress reports made, {} shown", m_made.load(),
                    m_shown.load());
        if (outcome.all_updated())
            SPDLOG_INFO("update successful");
        else if (outcome.failed())
            SPDLOG_INFO("update failed:\n{}", outcome.summary());
        else
            SPDLOG_INFO("update cancelled:\n{}", outcome.summary());
    } catch (const std::exception& e) {
        outcome.skip_pending();
        SPDLOG_ERROR("update failed: {}", e.what());
        if (outcome.size() > 0)
            SPDLOG_INFO("update failed:\n{}", outcome.summary());
        if (error && error->empty())
            *error = e.what();
    }
    return outcome;
}

bool FlashRun::run_stage(const std::vector<std::size_t>& stage,
                         const std::vector<PlannedComponent>& planned,
                         const nlohmann::json& connections, const Events& events,
                         RunOutcome& outcome, std::string* error) {
    const std::size_t count = stage.size();
    SlotGroup slots(count);
    m_holding = true;
    // No flasher outlives its stage, whichever way it ends.
    const util::ScopeExit release([&] {
        for (std::size_t i = 0; i < count; ++i)
            slots.slot(i).flasher.reset();
        m_holding = false;
    });
    if (count > 1) {
        std::vector<std::string> names;
        for (std::size_t index : stage)
            names.push_back(planned[index].description);
        SPDLOG_INFO("updating {} at the same time", joined(names));
    }

    // A failure is said once, as the run's error, and stops what runs beside it.
    auto fail = [&](std::size_t index, const std::string& what) {
        SPDLOG_ERROR("update failed: {}", what);
        if (error && error->empty())
            *error = what;
        outcome.record(index, ComponentOutcome::Failed);
        if (events.component_failed)
            events.component_failed(index, what);
        if (events.component_ended)
            events.component_ended(index, ComponentOutcome::Failed);
    };

    // Every flasher of the stage is built before any starts: a component
    // whose connection or method is wrong fails before a device is touched,
    // and the others of its stage never start.
    for (std::size_t i = 0; i < count; ++i) {
        const PlannedComponent& component = planned[stage[i]];
        try {
            const nlohmann::json& connection = connection_for(connections, *component.entry);
            slots.slot(i).flasher =
                FlasherFactory::create_flasher(connection, *component.entry, m_services);
        } catch (const std::exception& e) {
            if (events.component_started)
                events.component_started(stage[i], component.description);
            fail(stage[i], e.what());
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            return false;
        }
    }
    for (std::size_t index : stage) {
        SPDLOG_INFO("updating {} from {}", planned[index].description, planned[index].local_path);
        if (events.component_started)
            events.component_started(index, planned[index].description);
    }

    // Declared in the order they must outlive each other: the flash threads
    // (runs) end before their warning and log state goes.
    std::vector<std::unique_ptr<WarningQueue>> warnings;
    std::vector<std::optional<IFlasher::State>> logged(count);
    for (std::size_t i = 0; i < count; ++i) {
        warnings.push_back(std::make_unique<WarningQueue>());
        slots.slot(i).flasher->set_warning_callback(
            [queue = warnings.back().get()](const std::string& text) { queue->add(text); });
    }
    const util::ScopeExit unhook([&] {
        for (std::size_t i = 0; i < count; ++i)
            if (auto& flasher = slots.slot(i).flasher)
                flasher->set_warning_callback({});
    });
    auto show_warnings = [&](std::size_t i) {
        for (const auto& text : warnings[i]->take())
            if (events.warning)
                events.warning(stage[i], text);
    };

    // The flash threads go; the registry lets cancel() reach them.
    std::vector<std::unique_ptr<ComponentRun>> runs;
    const util::ScopeExit forget([this] {
        std::lock_guard lock(m_mutex);
        m_running.clear();
        m_flashing = false;
    });
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = planned[stage[i]].description;
        runs.push_back(std::make_unique<ComponentRun>(
            slots.slot(i), planned[stage[i]].local_path,
            // Logged as the flasher reports it, whether or not the face shows it.
            [this, &state = logged[i], name](const ProgressRecord& report) {
                ++m_made;
                if (state != report.state) {
                    state = report.state;
                    log_state(name, report);
                }
            }));
        std::lock_guard lock(m_mutex);
        m_running.push_back({runs.back().get(), name});
        m_flashing = true;
        // A cancel asked before this one started reaches it too.
        if (m_stopping)
            stop_running_locked();
    }

    std::vector<bool> watched(count, true);
    std::size_t left = count;
    auto take = [&](std::size_t i) {
        if (auto report = runs[i]->next_report(std::chrono::milliseconds(0))) {
            ++m_shown;
            // The next safe point of a component while the run stops: any
            // report that allows a cancel. Asked again at each, as a flasher
            // that starts after the first request forgets it.
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping && report->cancellable && !m_running[i].ended) {
                    m_running[i].asked = true;
                    runs[i]->cancel();
                }
            }
            if (events.progress)
                events.progress(stage[i], *report);
        }
        show_warnings(i);
    };
    auto last_round = std::chrono::steady_clock::now() - kReportPace;
    while (left > 0) {
        // Until the pace allows the next round only an ending wakes the run.
        const auto quiet = last_round + kReportPace - std::chrono::steady_clock::now();
        if (quiet > std::chrono::milliseconds(0))
            slots.wait(std::chrono::duration_cast<std::chrono::milliseconds>(quiet) +
                           std::chrono::milliseconds(1),
                       watched, false);
        slots.wait(kReportWait, watched);
        last_round = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            if (!watched[i])
                continue;
            const bool finished = runs[i]->finished();
            take(i);
            if (!finished)
                continue;
            watched[i] = false;
            --left;
            {
                std::lock_guard lock(m_mutex);
                m_running[i].ended = true;
            }
            const std::string& name = planned[stage[i]].description;
            try {
                const bool programmed = runs[i]->result();
                SPDLOG_INFO("{}: {}", name, programmed ? "programmed" : "cancelled");
                const auto result =
                    programmed ? ComponentOutcome::Updated : ComponentOutcome::Cancelled;
                outcome.record(stage[i], result);
                if (events.component_ended)
                    events.component_ended(stage[i], result);
                if (!programmed) {
                    std::lock_guard lock(m_mutex);
                    if (!m_stopping)
                        stop_running_locked();
                    m_stopping = true;
                }
            } catch (const std::exception& e) {
                fail(stage[i], e.what());
                std::lock_guard lock(m_mutex);
                const bool first = !m_stopping;
                m_stopping = true;
                if (first && left > 0) {
                    const auto unstoppable = stop_running_locked();
                    if (!unstoppable.empty())
                        SPDLOG_INFO("{} finish(es) the step that cannot stop; then the run stops",
                                    joined(unstoppable));
                }
            }
        }
        if (events.waiting)
            events.waiting();
    }
    for (std::size_t i = 0; i < count; ++i)
        show_warnings(i);
    std::lock_guard lock(m_mutex);
    return !m_stopping;
}

std::vector<std::string> FlashRun::stop_running_locked() {
    m_stopping = true;
    std::vector<std::string> unstoppable;
    for (Running& running : m_running) {
        if (running.ended || running.asked)
            continue;
        if (running.run->cancellable()) {
            running.asked = true;
            running.run->cancel();
        } else {
            unstoppable.push_back(running.name);
        }
    }
    return unstoppable;
}

CancelAnswer FlashRun::cancel() {
    std::lock_guard lock(m_mutex);
    const bool first = !m_stopping;
    const auto unstoppable = stop_running_locked();
    if (unstoppable.empty()) {
        if (first && !m_running.empty())
            SPDLOG_INFO("cancel requested; asking the flasher to stop and skipping the rest");
        return {false, {}, {}, m_not_started};
    }
    if (first)
        SPDLOG_INFO(
            "cancel requested while the {} step cannot stop; it finishes first and the "
            "rest is skipped",
            joined(unstoppable));
    return {true, joined(unstoppable), unstoppable, m_not_started};
}

std::string cancel_deferred_text(const CancelAnswer& answer,
                                 std::string (*translate)(const char* english)) {
    auto text = [translate](const char* english) {
        return translate ? translate(english) : std::string(english);
    };
    std::vector<std::string> names = answer.components;
    if (names.empty() && !answer.component.empty())
        names.push_back(answer.component);
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            list += i + 1 == names.size() ? text(N_(" and ")) : std::string(", ");
        list += names[i];
    }
    return fmt::format(fmt::runtime(text(N_("Cancel requested: the {} will finish first"))), list);
}

}  // namespace korvan::update
