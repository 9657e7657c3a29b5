#include "lab/run_folder/run_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host/private_dir.h"

namespace lab {

namespace fs = std::filesystem;

namespace {

// The pid in "<word>-<pid>" or "<word>-<pid>-<anything>" for the words of
// the lab's own folders; none otherwise. The folder is the program's too
// (its fallback for logs and cache), so nothing else is touched.
std::optional<pid_t> owner_of(const std::string& name) {
    const auto dash = name.find('-');
    if (dash == std::string::npos)
        return std::nullopt;
    const std::string word = name.substr(0, dash);
    if (word != "lab" && word != "dante")
        return std::nullopt;
    const char* first = name.data() + dash + 1;
    const char* last = name.data() + name.size();
    long pid = 0;
    const auto [end, ec] = std::from_chars(first, last, pid);
    if (ec != std::errc() || end == first || pid <= 0 || (end != last && *end != '-'))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

fs::path lab_private_root() {
    return korvan::host::ensure_private_dir(fs::temp_directory_path());
}

std::vector<fs::path> clear_left_by_killed(const fs::path& parent) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const auto pid = owner_of(entry.path().filename().string());
        if (!pid || *pid == ::getpid() || running(*pid))
            continue;
        std::error_code remove_ec;
        fs::remove_all(entry.path(), remove_ec);
        if (!remove_ec)
            removed.push_back(entry.path());
    }
    return removed;
}

LabRunFolder::LabRunFolder(fs::path parent) {
    if (parent.empty())
        parent = lab_private_root();
    clear_left_by_killed(parent);
    m_path = parent / ("lab-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(m_path, ec);  // a former process of this pid left it
    if (::mkdir(m_path.c_str(), 0700) != 0)
        throw std::runtime_error("cannot create the lab's folder " + m_path.string());
}

LabRunFolder::~LabRunFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

}  // namespace lab
