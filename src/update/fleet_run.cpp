#include "update/fleet_run.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "update/update_session.h"
#include "util/scope_exit.h"

namespace korvan::update {

void for_each_at_once(std::size_t count, int at_once,
                      const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t k = next++; k < count; k = next++)
            work(k);
    };
    const std::size_t threads = std::min(count, static_cast<std::size_t>(std::max(at_once, 1)));
    std::vector<std::jthread> workers;
    for (std::size_t j = 0; j < threads; ++j)
        workers.emplace_back(worker);
}

void FleetRun::run(const std::vector<UpdateSession*>& sessions, int jobs,
                   const std::function<void(std::size_t)>& write,
                   const std::function<void(std::size_t)>& not_started) {
    {
        std::lock_guard lock(m_mutex);
        m_running = true;
        m_writing.clear();
    }
    const util::ScopeExit done([this] {
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_writing.clear();
    });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k = next++; k < sessions.size(); k = next++) {
            bool started = false;
            {
                std::lock_guard lock(m_mutex);
                started = !m_cancelled;
                if (started)
                    m_writing.emplace_back(k, sessions[k]);
            }
            if (!started) {
                not_started(k);
                continue;
            }
            write(k);
            std::lock_guard lock(m_mutex);
            std::erase_if(m_writing, [k](const auto& w) { return w.first == k; });
        }
    };
    const std::size_t count =
        std::min(sessions.size(), static_cast<std::size_t>(std::max(jobs, 1)));
    SPDLOG_INFO("updating {} device(s), {} at once", sessions.size(), count);
    std::vector<std::jthread> workers;
    for (std::size_t j = 0; j < count; ++j)
        workers.emplace_back(work);
}

std::vector<FleetRun::Stop> FleetRun::cancel() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    std::vector<Stop> stops;
    for (const auto& [index, session] : m_writing) {
        const bool flashing = session->flashing();
        stops.push_back({index, flashing, session->cancel()});
    }
    return stops;
}

bool FleetRun::running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

}  // namespace korvan::update
