/*
 * Plays a programming run without touching a device or reading the path: three phases of 30 steps,
 * each step lasting m_step. A cancel request is honoured in the first two phases only.
 */
#include "flash/dummy_flasher.h"

#include <thread>

bool DummyFlasher::flash(const std::string& /*path*/) {
    constexpr int steps = 30;
    m_cancelled.store(false);

    auto cancelled = [this] {
        m_progress_callback(State::Cancelled, 1000, steps, steps, false);
        return false;
    };

    // Download and check phases poll the cancel request after every step.
    const State polled[] = {State::Downloading, State::Checking};
    for (int phase = 0; phase < 2; ++phase) {
        // Each polled phase covers 333 thousandths: the second climbs from 333 to 333 + 11 * 29 =
        // 652, then closes at 666.
        const int base = 333 * phase;
        for (int k = 0; k < steps; ++k) {
            m_progress_callback(polled[phase], base + 11 * k, k, steps, true);
            std::this_thread::sleep_for(m_step);
            if (m_cancelled.load())
                return cancelled();
        }
        m_progress_callback(polled[phase], base + 333, steps, steps, true);
    }

    for (int k = 0; k < steps; ++k) {
        m_progress_callback(State::Programming, 666 + 11 * k, k, steps, false);
        std::this_thread::sleep_for(m_step);
    }
    m_progress_callback(State::Done, 1000, steps, steps, false);
    return true;
}
