#pragma once
// A folder of this process alone for the firmware files of one update run:
// each file is copied in from the cache (or from where a "file://" URL names
// it) while its digests are computed from the bytes copied, so that the file
// a flasher reads is the one that was checked, whatever happens to the cache
// or the original afterwards. Made with a random name and mode 0700 under a
// private folder, removed with everything in it when the object goes; one
// left behind by a run that was killed is removed by the next one made.
#include <filesystem>

class StagingFolder {
public:
    // Creates a new folder "staged-XXXXXX" in `parent` (created if missing).
    // Throws std::runtime_error naming the folder when it cannot.
    explicit StagingFolder(const std::filesystem::path& parent);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;  // the folder, locked while the run lives
};
