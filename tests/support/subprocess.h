#pragma once
// A peer program that a test starts and that is always stopped with the test.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace korvan::test {

class Subprocess {
public:
    struct Options {
        std::filesystem::path working_dir;            // empty: inherit
        std::filesystem::path stdout_file;            // empty: inherit
        std::filesystem::path stderr_file;            // empty: inherit
        std::map<std::string, std::string> env;       // added to the environment
    };

    // Starts argv[0] (searched in PATH) in its own process group.
    explicit Subprocess(std::vector<std::string> argv);
    Subprocess(std::vector<std::string> argv, Options options);
    ~Subprocess();  // SIGTERM to the group, then SIGKILL after a grace period

    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    int pid() const { return m_pid; }
    bool running();
    // Waits for the exit and returns the exit code (128+signal for a signal);
    // -1 when it did not end within the timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void stop();

private:
    int m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
};

// Polls until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs a command to completion and returns its exit code; output goes to `output` when given.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Whether an executable is on PATH.
bool have_program(const std::string& name);

}  // namespace korvan::test
