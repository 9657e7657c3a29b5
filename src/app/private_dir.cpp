/*
 * Makes or checks a folder that only the current user can enter. ensure_private_dir adds the
 * per-user name to the temporary root, and ensure_private_folder does the work: create, open, then
 * test type, owner and mode on the open descriptor. Each failed step ends in refuse, which throws,
 * so a path is returned only after all the tests have passed.
 */
#include "app/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvan::app {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& dir, const std::string& why) {
    throw std::runtime_error("Cannot use the folder " + dir.string() + ": " + why);
}

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

std::string private_dir_name() {
    return "KorvanUpdater-" + std::to_string(geteuid());
}

std::filesystem::path ensure_private_dir(const std::filesystem::path& temp_root) {
    return ensure_private_folder(temp_root / private_dir_name());
}

std::filesystem::path ensure_private_folder(const std::filesystem::path& dir) {
    // mkdir makes only the last part of the path, so a missing parent is refused here. EEXIST goes
    // on to the tests below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        refuse(dir, std::strerror(errno));

    // Checked through a descriptor opened without following links, so what is
    // checked is what was opened, whoever created the entry.
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved first, since lstat may overwrite errno. The link test precedes ENOTDIR because
        // opening a link with these flags can fail with that same code.
        const int error = errno;
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(dir, "it is a symbolic link");
        if (error == ENOTDIR)
            refuse(dir, "it is not a folder");
        refuse(dir, std::strerror(error));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        refuse(dir, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse(dir, "it is not a folder");
    if (st.st_uid != geteuid())
        refuse(dir, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    // All twelve mode bits count: 0755 and 02700 both become 0700, while an exact 0700 needs no
    // call.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
        refuse(dir, std::strerror(errno));
    return dir;
}

}  // namespace korvan::app
