/*
 * Creates or checks a folder that only the current user may enter, and throws FolderRefused when
 * it cannot. ensure_private_dir builds the per-user path and hands it to ensure_private_folder,
 * which makes the folder, opens it and judges the opened descriptor. The exception keeps the
 * untranslated reason, so one helper writes both the English what() and a later translation.
 */
#include "host/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "util/translatable.h"

namespace korvan::host {

namespace {

const char* const kRefused = N_("Cannot use the folder %s: %s");

// `format` with each %s replaced by the next of `values`.
std::string fill(const std::string& format, std::initializer_list<std::string> values) {
    std::string text;
    auto value = values.begin();
    std::size_t from = 0;
    // The search resumes after the placeholder in `format`, so a "%s" inside an inserted folder
    // name stays literal.
    for (std::size_t at = format.find("%s"); at != std::string::npos && value != values.end();
         at = format.find("%s", from), ++value) {
        text += format.substr(from, at - from) + *value;
        from = at + 2;
    }
    return text + format.substr(from);
}

std::string english(const char* text) {
    return text;
}

std::string refusal_text(const std::string& dir, const char* reason, const std::string& detail,
                         std::string (*translate)(const char*)) {
    const std::string why = reason ? fill(translate(reason), {detail}) : detail;
    return fill(translate(kRefused), {dir, why});
}

[[noreturn]] void refuse(const std::filesystem::path& dir, const char* reason,
                         std::string detail = {}) {
    throw FolderRefused(dir, reason, std::move(detail));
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

// The base class is built first, so it reads `detail` before the move empties it. Only the pointer
// to `reason` is kept, so it must outlive the exception, as a string literal does.
FolderRefused::FolderRefused(const std::filesystem::path& dir, const char* reason,
                             std::string detail)
    : std::runtime_error(refusal_text(dir.string(), reason, detail, english)),
      m_dir(dir.string()),
      m_reason(reason),
      m_detail(std::move(detail)) {}

std::string FolderRefused::text(std::string (*translate)(const char* english)) const {
    return refusal_text(m_dir, m_reason, m_detail, translate);
}

std::string private_dir_name() {
    return "KorvanUpdater-" + std::to_string(geteuid());
}

std::filesystem::path ensure_private_dir(const std::filesystem::path& temp_root) {
    return ensure_private_folder(temp_root / private_dir_name());
}

std::filesystem::path ensure_private_folder(const std::filesystem::path& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        refuse(dir, nullptr, std::strerror(errno));

    // Checked through a descriptor opened without following links, so what is
    // checked is what was opened, whoever created the entry.
    Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved because lstat may overwrite errno. The lstat only picks the wording; the folder is
        // refused whatever it finds.
        const int error = errno;
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            refuse(dir, N_("it is a symbolic link"));
        if (error == ENOTDIR)
            refuse(dir, N_("it is not a folder"));
        refuse(dir, nullptr, std::strerror(error));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        refuse(dir, nullptr, std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        refuse(dir, N_("it is not a folder"));
    if (st.st_uid != geteuid())
        refuse(dir, N_("it belongs to another user (uid %s)"), std::to_string(st.st_uid));
    // The mask covers the setuid, setgid and sticky bits too, so a folder that inherited setgid
    // (02700) is also reset. This comes after the owner check, so another user's folder is never
    // changed.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
        refuse(dir, nullptr, std::strerror(errno));
    return dir;
}

}  // namespace korvan::host
