#pragma once
// The one folder a TFTP server serves. A requested name is found inside it
// (relative names below it, absolute names only when they lie in it); a name
// that leaves it by "..", by an absolute path elsewhere or through a link is
// refused.
#include <filesystem>
#include <string>

#include "tftp/tftp_packet.h"

namespace tftp {

class ServedFolder {
public:
    // Throws std::runtime_error when `root` is not an existing folder.
    explicit ServedFolder(const std::filesystem::path& root);

    // The file to send for a requested name; throws RequestError
    // (kAccessViolation or kFileNotFound) when there is none to send.
    std::filesystem::path resolve(const std::string& name) const;

    const std::filesystem::path& root() const { return m_canonical; }

private:
    std::filesystem::path m_given;      // absolute, lexically normal
    std::filesystem::path m_canonical;  // links resolved
};

}  // namespace tftp
