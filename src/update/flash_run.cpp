#include "update/flash_run.h"

#include <spdlog/spdlog.h>

#include <chrono>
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

}  // namespace

RunOutcome FlashRun::run(const nlohmann::json& device, const json_utils::Variables& variables,
                         FlashSlot slot, const Events& events, std::string* error) {
    using nlohmann::json;
    RunOutcome outcome;
    std::optional<std::size_t> current;
    {
        std::lock_guard lock(m_mutex);
        m_cancel_requested = false;
    }
    m_made = 0;
    m_shown = 0;
    // No flasher outlives the run, whichever way it ends.
    const util::ScopeExit release([slot] { slot.flasher.reset(); });
    try {
        const json connections = json_utils::fill_variables(device.at("connections"), variables);
        const json components =
            json_utils::fill_variables(device.at("install").at("components"), variables);
        // Every selected entry is read before any device is touched.
        const std::vector<PlannedComponent> selected = selected_components(components);
        outcome = RunOutcome(descriptions(selected));
        SPDLOG_INFO("update run: {} file(s) selected", selected.size());

        for (std::size_t index = 0; index < selected.size(); ++index) {
            const auto& [entry_ptr, local_path, description] = selected[index];
            {
                std::lock_guard lock(m_mutex);
                if (m_cancel_requested) {
                    outcome.skip_pending();
                    break;
                }
            }
            current = index;
            SPDLOG_INFO("updating {} from {}", description, local_path);
            if (events.component_started)
                events.component_started(index, description);
            const json& connection = connection_for(connections, *entry_ptr);
            slot.flasher = FlasherFactory::create_flasher(connection, *entry_ptr, m_services);
            // Logged as the flasher warns, shown by the face from this thread.
            std::mutex warnings_mutex;
            std::vector<std::string> warnings;
            slot.flasher->set_warning_callback([&](const std::string& text) {
                try {
                    SPDLOG_WARN("{}", text);
                    std::lock_guard lock(warnings_mutex);
                    warnings.push_back(text);
                } catch (const std::exception&) {
                }
            });
            const util::ScopeExit unhook([slot] {
                if (slot.flasher)
                    slot.flasher->set_warning_callback({});
            });
            auto show_warnings = [&] {
                std::vector<std::string> now;
                {
                    std::lock_guard lock(warnings_mutex);
                    now.swap(warnings);
                }
                for (const auto& text : now)
                    if (events.warning)
                        events.warning(index, text);
            };

            bool programmed = false;
            bool stop = false;
            {
                // Logged as the flasher reports it, whether or not the face shows it.
                std::optional<IFlasher::State> logged;
                ComponentRun component(
                    slot, local_path,
                    [this, &logged, entry = description](const ProgressRecord& report) {
                        ++m_made;
                        if (logged != report.state) {
                            logged = report.state;
                            log_state(entry, report);
                        }
                    });
                {
                    std::lock_guard lock(m_mutex);
                    m_component = &component;
                    m_component_name = description;
                    m_flashing = true;
                }
                const util::ScopeExit forget([this] {
                    std::lock_guard lock(m_mutex);
                    m_component = nullptr;
                    m_flashing = false;
                });
                auto show = [&](std::chrono::milliseconds wait) {
                    if (auto report = component.next_report(wait)) {
                        ++m_shown;
                        if (events.progress)
                            events.progress(index, *report);
                    }
                    show_warnings();
                };
                while (!component.finished()) {
                    show(kReportWait);
                    if (events.waiting)
                        events.waiting();
                }
                show(std::chrono::milliseconds(0));
                programmed = component.result();
                std::lock_guard lock(m_mutex);
                stop = m_cancel_requested;
            }
            SPDLOG_INFO("{}: {}", description, programmed ? "programmed" : "cancelled");
            const auto result =
                programmed ? ComponentOutcome::Updated : ComponentOutcome::Cancelled;
            const bool go_on = outcome.record(index, result, stop);
            current.reset();
            if (events.component_ended)
                events.component_ended(index, result);
            if (!go_on) {
                if (index + 1 < selected.size())
                    SPDLOG_INFO("the remaining component(s) are skipped");
                break;
            }
        }
        SPDLOG_INFO("update run: {} progress reports made, {} shown", m_made.load(),
                    m_shown.load());
        if (outcome.all_updated())
            SPDLOG_INFO("update successful");
        else
            SPDLOG_INFO("update cancelled:\n{}", outcome.summary());
    } catch (const std::exception& e) {
        if (current) {
            outcome.record(*current, ComponentOutcome::Failed);
            if (events.component_ended)
                events.component_ended(*current, ComponentOutcome::Failed);
        }
        outcome.skip_pending();
        SPDLOG_ERROR("update failed: {}", e.what());
        if (outcome.size() > 0)
            SPDLOG_INFO("update failed:\n{}", outcome.summary());
        if (error)
            *error = e.what();
    }
    return outcome;
}

CancelAnswer FlashRun::cancel() {
    std::lock_guard lock(m_mutex);
    m_cancel_requested = true;
    if (!m_component)
        return {};
    if (!m_component->cancellable()) {
        SPDLOG_INFO("cancel requested while the {} step cannot stop; it finishes first and the "
                    "rest is skipped",
                    m_component_name);
        return {true, m_component_name};
    }
    SPDLOG_INFO("cancel requested; asking the flasher to stop and skipping the rest");
    m_component->cancel();
    return {};
}

}  // namespace korvan::update
