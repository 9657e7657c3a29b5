/*
 * Keeps the current timed run in a thread-local pointer, set by the constructor and cleared by the
 * destructor, so sample_time() finds it without an argument.
 */
#include "lab/d2xx_virtual/sample_clock.h"

namespace d2xx_virtual {
namespace {

thread_local const SampleRun* t_run = nullptr;

}  // namespace

SampleRun::SampleRun(Clock::time_point first, std::chrono::nanoseconds spacing, bool timed)
    : m_first(first), m_spacing(spacing), m_timed(timed) {
    if (m_timed)
        t_run = this;
}

SampleRun::~SampleRun() {
    if (m_timed)
        t_run = nullptr;
}

std::chrono::steady_clock::time_point sample_time() {
    return t_run ? t_run->time() : std::chrono::steady_clock::now();
}

}  // namespace d2xx_virtual
