#include "transfer/staging_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

constexpr const char* kPrefix = "staged-";

// Removes the staging folders of runs that ended without removing theirs (a
// killed program): no process holds their lock any more. A folder made in
// the last minute is left, as its maker may not have locked it yet.
void remove_abandoned(const std::filesystem::path& parent) {
    std::error_code ec;
    const auto recent = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        if (std::filesystem::last_write_time(entry.path(), ec) > recent || ec)
            continue;
        const int fd =
            ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            std::filesystem::remove_all(entry.path(), ec);
        ::close(fd);
    }
}

}  // namespace

StagingFolder::StagingFolder(const std::filesystem::path& parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    remove_abandoned(parent);
    std::string pattern = (parent / (std::string(kPrefix) + "XXXXXX")).string();
    // mkdtemp makes the folder with mode 0700 under a name nobody could
    // have prepared.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("Cannot create a folder in " + parent.string() + ": " +
                                 std::strerror(errno));
    m_path = pattern;
    // Held while this object lives: a folder whose lock is free is abandoned.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

StagingFolder::~StagingFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    if (m_fd >= 0)
        ::close(m_fd);
}
