#pragma once
// Where the lab's processes keep their files: folders in the user's private
// folder in the temporary directory (KorvanUpdater-<uid>, mode 0700), each
// named after the process that made it ("<word>-<pid>" or
// "<word>-<pid>-<anything>"), so that what a killed process left can be told
// from what a running one uses.
#include <filesystem>
#include <vector>

namespace lab {

// The user's private folder in the temporary directory, checked as the
// program checks its own (created 0700, refused when it is a link or
// another user's). Throws korvan::host::FolderRefused.
std::filesystem::path lab_private_root();

// Removes every entry of `parent` named "lab-<pid>[-...]" or
// "dante-<pid>[-...]" whose process no longer runs, and returns what it
// removed. Entries of running processes and entries named otherwise stay.
std::vector<std::filesystem::path> clear_left_by_killed(const std::filesystem::path& parent);

// A lab program's own folder, <parent>/lab-<pid>, made (0700) on
// construction after clearing what killed lab processes left in `parent`,
// and removed with everything in it on destruction.
class LabRunFolder {
public:
    // `parent` empty: lab_private_root().
    explicit LabRunFolder(std::filesystem::path parent = {});
    ~LabRunFolder();
    LabRunFolder(const LabRunFolder&) = delete;
    LabRunFolder& operator=(const LabRunFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace lab
