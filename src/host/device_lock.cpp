#include "host/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "host/private_dir.h"
#include "util/utc_time.h"

#if defined(__GLIBC__)
#include <errno.h>  // program_invocation_short_name
#endif

namespace korvan::host {

namespace {

std::string program_name() {
#if defined(__GLIBC__)
    return program_invocation_short_name;
#elif defined(__APPLE__)
    return getprogname();
#else
    return "korvan-updater";
#endif
}

// What the holder wrote into its lock file: one line, printable only.
std::string read_holder(int fd) {
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return {};
    std::string text;
    for (ssize_t i = 0; i < n && buffer[i] != '\n'; ++i)
        if (buffer[i] >= 0x20 && buffer[i] < 0x7f)
            text += buffer[i];
    return text;
}

void write_holder(int fd) {
    const std::string line = program_name() + " (process " + std::to_string(::getpid()) +
                             ") since " + util::utc_now() + "\n";
    if (::ftruncate(fd, 0) == 0) {
        // The lock holds without the name; a short write only shortens it.
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
    }
}

}  // namespace

DeviceBusy::DeviceBusy(const std::string& id, const std::string& holder)
    : std::runtime_error("The device " + id + " is being updated by " +
                         (holder.empty() ? std::string("another program") : holder) +
                         ": wait until that update has ended, then try again."),
      m_id(id),
      m_holder(holder) {}

namespace {

std::mutex g_folder_mutex;
std::filesystem::path g_folder;

}  // namespace

void set_device_lock_folder(std::filesystem::path folder) {
    std::lock_guard lock(g_folder_mutex);
    g_folder = std::move(folder);
}

std::filesystem::path device_lock_folder() {
    {
        std::lock_guard lock(g_folder_mutex);
        if (!g_folder.empty())
            return ensure_private_folder(g_folder);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime))
        return ensure_private_folder(std::filesystem::path(runtime) / "korvan-updater");
    return ensure_private_folder(ensure_private_dir(std::filesystem::temp_directory_path()) /
                                 "locks");
}

std::filesystem::path device_lock_file(const std::filesystem::path& folder, const std::string& id) {
    static const char digits[] = "0123456789abcdef";
    std::string name = "device-";
    for (unsigned char c : id) {
        name += digits[c >> 4];
        name += digits[c & 0xf];
    }
    return folder / (name + ".lock");
}

DeviceLock::DeviceLock(const std::filesystem::path& folder, const std::vector<std::string>& ids) {
    try {
        for (const std::string& id : ids) {
            const std::filesystem::path file = device_lock_file(folder, id);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0)
                throw std::system_error(errno, std::generic_category(),
                                        "cannot open the device lock " + file.string());
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int why = errno;
                const std::string holder = why == EWOULDBLOCK ? read_holder(fd) : std::string();
                ::close(fd);
                if (why == EWOULDBLOCK)
                    throw DeviceBusy(id, holder);
                throw std::system_error(why, std::generic_category(),
                                        "cannot lock " + file.string());
            }
            write_holder(fd);
            m_fds.push_back(fd);
        }
    } catch (...) {
        release();
        throw;
    }
}

DeviceLock::~DeviceLock() {
    release();
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept : m_fds(std::move(other.m_fds)) {
    other.m_fds.clear();
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        release();
        m_fds = std::move(other.m_fds);
        other.m_fds.clear();
    }
    return *this;
}

void DeviceLock::release() {
    // The file stays: removing it would let a third copy lock a new file
    // while a second still waits on the old one.
    for (int fd : m_fds) {
        [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
        ::close(fd);
    }
    m_fds.clear();
}

}  // namespace korvan::host
