/*
 * Starts, watches and ends child processes for tests, and probes for ports and programs. A
 * Subprocess puts its child in a process group of its own, so a signal sent to the negative pid
 * also reaches the child's descendants in that group. running() is the one place that reaps this
 * child; wait() and stop() build on it, and wait() decodes the status it saved. run_command()
 * stands apart and blocks until its command ends.
 */
#include "support/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace korvan::test {

namespace {
// The pointers refer to the strings' own buffers, so `args` must stay alive and unchanged until
// the exec. The closing null is how execvp finds the end.
std::vector<char*> to_argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// An empty path leaves the inherited stream in place. The copy made by dup2 does not carry
// O_CLOEXEC, so the target stays open across the exec.
void redirect(const std::filesystem::path& file, int target) {
    if (file.empty())
        return;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, target);
        close(fd);
    }
}
}  // namespace

Subprocess::Subprocess(std::vector<std::string> argv) : Subprocess(std::move(argv), Options{}) {}

Subprocess::Subprocess(std::vector<std::string> argv, Options options) {
    if (argv.empty())
        throw std::invalid_argument("Subprocess: empty argv");
    auto cargv = to_argv(argv);
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    if (m_pid == 0) {
        setpgid(0, 0);
#ifdef __linux__
        // A test killed by its timeout takes its peers with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // A failure in the child shows up in the parent as exit code 126 here or 127 after a
        // failed exec. _exit keeps the child from running the test program's exit handlers.
        if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0)
            _exit(126);
        redirect(options.stdout_file, STDOUT_FILENO);
        redirect(options.stderr_file, STDERR_FILENO);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            close(devnull);
        }
        // Set after the fork, so the test's own environment is unchanged, and before execvp, so a
        // PATH given here also steers the search.
        for (auto& [k, v] : options.env)
            setenv(k.c_str(), v.c_str(), 1);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    // The child makes the same call; whichever runs first creates the group, so it exists before
    // stop() can signal it.
    setpgid(m_pid, m_pid);
}

Subprocess::~Subprocess() {
    stop();
}

// waitpid hands out the exit status only once, hence m_reaped and the saved status. Without
// WNOHANG the call would block.
bool Subprocess::running() {
    if (m_reaped)
        return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_reaped = true;
        m_status = status;
        return false;
    }
    return r == 0;
}

// Checks every 5 ms. A timeout leaves the child running. A child ended by SIGKILL (9) gives 128 +
// 9 = 137.
int Subprocess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    if (WIFSIGNALED(m_status))
        return 128 + WTERMSIG(m_status);
    return -1;
}

void Subprocess::stop() {
    if (m_pid <= 0 || !running()) {
        if (m_pid > 0)
            kill(-m_pid, SIGKILL);  // leftovers of the group
        return;
    }
    kill(-m_pid, SIGTERM);
    if (wait(std::chrono::seconds(3)) < 0) {
        kill(-m_pid, SIGKILL);
        wait(std::chrono::seconds(3));
    }
    // The child itself may have ended on SIGTERM while others in its group ignored it.
    kill(-m_pid, SIGKILL);
}

// Every try uses a fresh socket, since one whose connect failed cannot be relied on for another.
bool wait_for_tcp_port(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int run_command(const std::vector<std::string>& argv, std::string* output) {
    std::vector<std::string> args = argv;
    auto cargv = to_argv(args);
    int pipefd[2] = {-1, -1};
    if (output && pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (output) {
            dup2(pipefd[1], STDOUT_FILENO);
            dup2(pipefd[1], STDERR_FILENO);
        }
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    if (output) {
        // While the parent held a write end, read would never see the end of the output. Reading
        // comes before waitpid because a command facing a full pipe would block and never exit.
        close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
            output->append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path)
        return false;
    std::string p = path;
    size_t start = 0;
    // "/bin:/usr/bin" gives the pieces at 0 to 4 and 5 to 13, then start is 14 and the loop ends.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::filesystem::path candidate =
            std::filesystem::path(p.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace korvan::test
