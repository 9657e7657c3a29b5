#pragma once
// The program's private folders: the log folder, the download cache and, when
// the home folder cannot hold them, one folder inside the shared temporary
// directory. Each must belong to the user and be closed to everyone else: a
// folder that another local user could create or replace would let them plant
// links or swap files.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvan::host {

// A folder refused. what() is the English "Cannot use the folder <dir>:
// <why>" (for the log); text() is the same through `translate`, which takes
// each English text marked for the catalog, for the window. `reason` is such
// a text, its one %s filled with `detail`; without one, `detail` (the system's
// own message) is the reason.
class FolderRefused : public std::runtime_error {
public:
    FolderRefused(const std::filesystem::path& dir, const char* reason, std::string detail);
    std::string text(std::string (*translate)(const char* english)) const;

private:
    std::string m_dir;
    const char* m_reason;
    std::string m_detail;
};

// Creates `dir` with mode 0700 when it is missing. An existing entry must be
// a real folder (not a link) owned by this user; its mode is then narrowed to
// 0700. Anything else throws FolderRefused naming the folder and the reason.
// Returns `dir`.
std::filesystem::path ensure_private_folder(const std::filesystem::path& dir);

// The name of the per-user folder in the temporary directory:
// "KorvanUpdater-" followed by the user id.
std::string private_dir_name();

// ensure_private_folder(temp_root / private_dir_name()).
std::filesystem::path ensure_private_dir(const std::filesystem::path& temp_root);

}  // namespace korvan::host
