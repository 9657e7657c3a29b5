#pragma once
// Ctrl-C, SIGTERM and SIGHUP for a process with threads: the signals are
// blocked in every thread (block_interrupts() before any thread starts) and
// one thread of their own waits for them and hands each to a callback, where
// it may take locks and write like any other code. None of them ends the
// process by itself, so none can cut a flash write short.
#include <atomic>
#include <functional>
#include <thread>

namespace korvan::host {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every
// thread it starts from now on, and ignores SIGPIPE in the whole process: a
// closed output is then a failed write, which the writer handles, not the
// end of the process.
void block_interrupts();

class SignalThread {
public:
    // Calls `on_signal` on the thread for each SIGINT, SIGTERM or SIGHUP.
    explicit SignalThread(std::function<void()> on_signal);
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace korvan::host
