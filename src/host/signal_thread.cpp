/*
 * Both halves work from the one set in interrupts(): block_interrupts() leaves those signals
 * pending, and the SignalThread loop takes them off with sigtimedwait.
 */
#include "host/signal_thread.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace korvan::host {

namespace {

sigset_t interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // a dropped ssh session
    return set;
}

}  // namespace

void block_interrupts() {
    const sigset_t set = interrupts();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

SignalThread::SignalThread(std::function<void()> on_signal) {
    m_thread = std::thread([this, on_signal = std::move(on_signal)] {
        const sigset_t set = interrupts();
        // Looks at m_stop between waits, so that the destructor can end it.
        const timespec look{0, 100'000'000};
        // A timeout or an interrupted wait gives -1 and just leads to another look at m_stop.
        while (!m_stop) {
            if (sigtimedwait(&set, nullptr, &look) > 0)
                on_signal();
        }
    });
}

SignalThread::~SignalThread() {
    m_stop = true;
    // Returns after at most about 100 ms, plus the time of a callback still running.
    m_thread.join();
}

}  // namespace korvan::host
