/*
 * Runs a simulated device as a child busybox telnetd and talks to it through files in one
 * temporary folder. The constructor creates that folder, writes the settings and a login wrapper
 * into it, then forks telnetd and polls its port until a connection succeeds. Afterwards the step,
 * hold and command files carry the state between the two processes, and the waiting, releasing and
 * log-reading calls work on those files alone. Teardown ends the process group first and removes
 * the folder second.
 */
#include "lab/dante/dante_module.h"

#include "lab/run_folder/run_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lab {

namespace fs = std::filesystem;

namespace {

in_addr loopback_address(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        throw std::runtime_error("not a loopback address: " + text);
    return address;
}

int free_port(const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0 from the initialiser, which makes bind choose an unused port; getsockname
    // then reads the choice back. The socket is closed before returning, so the number is not
    // reserved for the caller.
    addr.sin_addr = loopback_address(host);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    // Port 0 is never a bound port, so it stands for a failure of any of the three calls above.
    if (port == 0)
        throw std::runtime_error("no free TCP port on " + host);
    return port;
}

bool accepts(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr = loopback_address(host);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Single-quoted for the settings file, which the module's script reads as shell.
std::string quoted(const std::string& value) {
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : value)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

fs::path find_busybox() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / "busybox"))
            return fs::path(dir) / "busybox";
    throw std::runtime_error("busybox is not installed (Debian package busybox-static)");
}

}  // namespace

DanteModule::DanteModule(Settings settings) {
    const fs::path busybox = find_busybox();
    const fs::path parent = settings.parent_dir.empty() ? lab_private_root() : settings.parent_dir;
    // mkdtemp overwrites the six X characters in place, so the string must be writable and holds
    // the real folder name only after the call.
    std::string pattern = (parent / ("dante-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder for the Dante module in " +
                                 parent.string());
    m_dir = pattern;
    if (settings.hold_after_fetch) {
        if (settings.step_dir.empty()) {
            settings.step_dir = m_dir / "steps";
            fs::create_directory(settings.step_dir);
        }
        // The hold file has to exist before telnetd starts, otherwise a first fetch could pass the
        // download step unheld.
        std::ofstream(settings.step_dir / "hold-download");
    }
    m_step_dir = settings.step_dir;
    m_dot_delay_us = settings.dot_delay_us;
    m_address = settings.address;
    loopback_address(m_address);  // anything else is refused before telnetd starts
    m_flash_dir = settings.flash_dir.empty() ? m_dir : settings.flash_dir;

    // The stream is a temporary, closed at the end of this statement, so the settings are complete
    // on disk before any session reads them.
    std::ofstream(m_dir / "module.conf")
        << "PLATFORM=" << quoted(settings.platform) << "\n"
        << "USERNAME=" << quoted(settings.username) << "\n"
        << "PASSWORD=" << quoted(settings.password) << "\n"
        << "DEVICE_NAME=" << quoted(settings.device_name) << "\n"
        << "WEB_VERSION=" << quoted(settings.web_version) << "\n"
        << "FAULT=" << quoted(settings.fault) << "\n"
        << "ADDRESS=" << quoted(m_address) << "\n"
        << "DOT_DELAY=" << settings.dot_delay_us << "\n"
        << "OUT_DIR=" << quoted(m_dir.string()) << "\n"
        << "STEP_DIR=" << quoted(settings.step_dir.string()) << "\n"
        << "FLASH_DIR=" << quoted(m_flash_dir.string()) << "\n"
        << "NETFLASH_SCRIPT=" << quoted(settings.netflash_script.string()) << "\n"
        << "PATH=" << quoted(busybox.parent_path().string() + ":/usr/bin:/bin") << "\n";
    // telnetd starts its login program without arguments: a wrapper names
    // the script and the settings.
    const fs::path wrapper = m_dir / "login";
    std::ofstream(wrapper) << "#!" << busybox.string() << " sh\n"
                           << "exec " << busybox.string() << " sh "
                           << quoted(KORVAN_LAB_DANTE_SCRIPT) << " "
                           << quoted((m_dir / "module.conf").string()) << "\n";
    // telnetd executes the wrapper directly, which needs the execute bit that a newly written file
    // lacks.
    fs::permissions(wrapper, fs::perms::owner_all);

    // A free port can be taken between picking it and telnetd binding it:
    // then telnetd ends at once and another free port is tried.
    for (int attempt = 1;; ++attempt) {
        m_port = settings.port ? settings.port : free_port(m_address);
        try {
            start(busybox, wrapper);
            return;
        } catch (const std::exception&) {
            // A fixed port gets one attempt, a picked one up to five. The destructor does not run
            // when a constructor throws, so stop() must be called here to remove the folder.
            if (settings.port || attempt == 5) {
                stop();
                throw;
            }
        }
    }
}

void DanteModule::start(const fs::path& busybox, const fs::path& wrapper) {
    const std::string port = std::to_string(m_port);
    const std::string login = wrapper.string();
    // The strings are built before the fork and outlive argv, so the child allocates nothing
    // between fork and exec.
    const std::string bb = busybox.string();
    const std::string address = m_address;
    char* argv[] = {const_cast<char*>(bb.c_str()),
                    const_cast<char*>("telnetd"),
                    const_cast<char*>("-F"),
                    const_cast<char*>("-b"),
                    const_cast<char*>(address.c_str()),
                    const_cast<char*>("-p"),
                    const_cast<char*>(port.c_str()),
                    const_cast<char*>("-l"),
                    const_cast<char*>(login.c_str()),
                    nullptr};
    // Parent and child both call setpgid, so the group exists whichever runs first and a later
    // kill of the group finds it.
    m_pid = ::fork();
    if (m_pid == 0) {
        // The module goes with the process that started it, also when that
        // one is killed: a left-over telnetd would hold the lab's port.
        ::setpgid(0, 0);
        // A program that keeps its interrupts for a signal thread blocks
        // them, and a child inherits that: the module's sessions must get
        // the hang-up that ends a netflash whose flasher went away.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0)
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(devnull, fd);
        ::execv(bb.c_str(), argv);
        ::_exit(127);
    }
    if (m_pid < 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start busybox telnetd");
    }
    ::setpgid(m_pid, m_pid);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitpid with WNOHANG returns 0 while telnetd runs. A failed exec (exit 127) or a port
    // already taken ends the child, so the loop gives up at once instead of waiting out the ten
    // seconds.
    while (!accepts(m_address, m_port)) {
        if (std::chrono::steady_clock::now() > end || ::waitpid(m_pid, nullptr, WNOHANG) != 0) {
            end_telnetd();
            throw std::runtime_error("busybox telnetd did not start on port " + port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DanteModule::~DanteModule() {
    stop();
}

void DanteModule::end_telnetd() {
    // The guard matters because the pid is negated to address the group: with -1 the signal would
    // go to process 1. Resetting m_pid makes a second call do nothing.
    if (m_pid > 0) {
        // telnetd and the sessions it started share its process group.
        ::kill(-m_pid, SIGTERM);
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

void DanteModule::stop() {
    end_telnetd();
    // The error code overload keeps a failed removal from throwing out of the destructor. Clearing
    // m_dir lets stop() run again harmlessly.
    std::error_code ec;
    if (!m_dir.empty())
        fs::remove_all(m_dir, ec);
    m_dir.clear();
}

bool DanteModule::wait_until_held(std::chrono::milliseconds timeout) const {
    // The module is another process: its step is a file it writes.
    const auto end = std::chrono::steady_clock::now() + timeout;
    const auto in_download = [this] {
        std::string step;
        std::ifstream(m_step_dir / "step") >> step;
        // Both conditions are needed: after release() the step file may still say download
        // although nothing holds the module. A missing step file leaves the string empty, which
        // counts as not held.
        return step == "download" && fs::exists(m_step_dir / "hold-download");
    };
    while (!in_download()) {
        // The state is tested before the deadline, so even a zero timeout checks once.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void DanteModule::release() {
    // Removing a file that is already gone is not an error, so repeated calls are harmless.
    std::error_code ec;
    fs::remove(m_step_dir / "hold-download", ec);
}

std::vector<std::string> DanteModule::commands() const {
    std::vector<std::string> lines;
    // The log is read afresh on each call; a file that does not exist yet gives an empty list.
    std::ifstream in(m_dir / "commands.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace lab
