#pragma once
// One update per device at a time, across every copy of the program the
// user runs: before the first write to a device its identities (USB serial
// numbers and locations, the network module's host and port) are locked,
// one lock file each, in the user's runtime folder. The lock is the
// kernel's (flock) on an open file, so a copy that is killed lets go at
// once; the file also names its holder, for the copy that finds it taken.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvan::host {

// Another process holds one of the device's identities.
class DeviceBusy : public std::runtime_error {
public:
    DeviceBusy(const std::string& id, const std::string& holder);
    const std::string& id() const { return m_id; }
    // "korvan-update (process 1234) since 2027-01-03T23:40:01Z", or empty
    // when the holder left no name.
    const std::string& holder() const { return m_holder; }

private:
    std::string m_id;
    std::string m_holder;
};

// The folder of the lock files: $XDG_RUNTIME_DIR/korvan-updater when the
// runtime folder is set to an absolute path, else the program's private
// folder in the temporary directory; created private (see private_dir.h).
std::filesystem::path device_lock_folder();

// Where the locks are kept from now on instead (empty: the folder above
// again): a lab whose devices live inside one process keeps their locks
// with those devices, since no other process can reach them.
void set_device_lock_folder(std::filesystem::path folder);

class DeviceLock {
public:
    // Takes the lock of every id in `ids` in `folder`, or none: throws
    // DeviceBusy for the first id another process holds (whatever this one
    // took is let go), and FolderRefused or std::system_error when the
    // folder or a lock file cannot be used.
    DeviceLock(const std::filesystem::path& folder, const std::vector<std::string>& ids);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;

private:
    void release();
    std::vector<int> m_fds;
};

// The lock file of `id` in `folder`: the id hex-encoded, so that no id can
// name a path of its own.
std::filesystem::path device_lock_file(const std::filesystem::path& folder, const std::string& id);

}  // namespace korvan::host
