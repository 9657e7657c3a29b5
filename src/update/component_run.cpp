#include "update/component_run.h"

namespace korvan::update {

ComponentRun::ComponentRun(std::unique_ptr<IFlasher> flasher, std::string local_path,
                           std::function<void(const app::ProgressRecord&)> on_report)
    : m_flasher(std::move(flasher)) {
    m_flasher->set_progress_callback(
        [this, on_report = std::move(on_report)](IFlasher::State state, int progress, int current,
                                                 int total, bool cancellable) {
            std::lock_guard lock(m_mutex);
            // Sign-extended on purpose: the record keeps what the flasher said.
            m_report.state = state;
            m_report.progress = static_cast<std::uint64_t>(static_cast<std::int64_t>(progress));
            m_report.current = static_cast<std::uint64_t>(static_cast<std::int64_t>(current));
            m_report.total = static_cast<std::uint64_t>(static_cast<std::int64_t>(total));
            m_report.cancellable = cancellable;
            m_report.updated = true;
            if (on_report)
                on_report(m_report);
            m_cv.notify_one();
        });
    std::packaged_task<bool()> task([this, path = std::move(local_path)] {
        auto finish = [this] {
            {
                std::lock_guard lock(m_mutex);
                m_finished = true;
            }
            m_cv.notify_one();
        };
        try {
            const bool programmed = m_flasher->flash(path);
            finish();
            return programmed;
        } catch (...) {
            finish();
            throw;
        }
    });
    m_done = task.get_future();
    m_thread = std::thread(std::move(task));
}

ComponentRun::~ComponentRun() {
    if (m_thread.joinable()) {
        m_flasher->cancel();
        m_thread.join();
    }
    m_flasher->set_progress_callback();
}

std::optional<app::ProgressRecord> ComponentRun::next_report(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, timeout, [this] { return m_finished || m_report.updated; });
    if (!m_report.updated)
        return std::nullopt;
    m_report.updated = false;
    return m_report;
}

bool ComponentRun::finished() {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

bool ComponentRun::cancellable() {
    std::lock_guard lock(m_mutex);
    return m_report.cancellable;
}

void ComponentRun::cancel() {
    m_flasher->cancel();
}

bool ComponentRun::result() {
    if (m_thread.joinable())
        m_thread.join();
    m_flasher->set_progress_callback();
    return m_done.get();
}

}  // namespace korvan::update
