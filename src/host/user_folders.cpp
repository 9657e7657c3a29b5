#include "host/user_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "host/private_dir.h"

namespace korvan::host {
namespace {

// An environment variable as an absolute path; empty when unset or relative,
// which the base-folder convention says to ignore.
std::filesystem::path absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return std::filesystem::path(value).lexically_normal();
}

// Creates every missing folder of `dir` with mode 0700; false when one cannot
// be created or the result is not a folder.
bool create_base_folder(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    std::error_code error;
    return std::filesystem::is_directory(dir, error);
}

}  // namespace

std::filesystem::path user_base_folder(UserFolder kind) {
    const bool state = kind == UserFolder::state;
    if (auto dir = absolute_from_env(state ? "XDG_STATE_HOME" : "XDG_CACHE_HOME"); !dir.empty())
        return dir;
    if (auto home = absolute_from_env("HOME"); !home.empty())
        return state ? home / ".local" / "state" : home / ".cache";
    return {};
}

std::filesystem::path ensure_user_folder(UserFolder kind) {
    const std::filesystem::path base = user_base_folder(kind);
    if (base.empty() || !create_base_folder(base))
        return ensure_private_dir(std::filesystem::temp_directory_path());
    return ensure_private_folder(base / USER_FOLDER_NAME);
}

}  // namespace korvan::host
