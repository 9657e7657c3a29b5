#pragma once
// Ctrl-C and SIGTERM for a process with threads: the signals are blocked in
// every thread (block_interrupts() before any thread starts) and one thread
// of their own waits for them and hands each to a callback, where it may
// take locks and write like any other code.
#include <atomic>
#include <functional>
#include <thread>

namespace korvan::host {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts from now on.
void block_interrupts();

class SignalThread {
public:
    // Calls `on_signal` on the thread for each SIGINT or SIGTERM.
    explicit SignalThread(std::function<void()> on_signal);
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace korvan::host
