#include "support/thread_wait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace korvan::test {

pid_t current_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace {

// The state letter of /proc/self/task/<id>/stat ("R" running, "S" asleep in
// an interruptible wait), or 0 when the thread is gone.
char state_of(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    const auto name_end = line.rfind(')');  // the name may hold spaces
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : 0;
}

}  // namespace

bool wait_until_blocked(pid_t thread, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const char state = state_of(thread);
        if (state == 0)
            return false;
        if (state == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace korvan::test
