#pragma once
// The one file a TFTP server hands to one host: the image of the step being
// run. It is named by its file name (what netflash3 sends) or by its absolute
// path (what netflash4 sends); nothing beside it, below it or behind a link
// is ever reached through it.
#include <filesystem>
#include <string>

#include "tftp/tftp_packet.h"

namespace tftp {

class ServedImage {
public:
    // Throws std::runtime_error when `image` is not an existing regular file.
    explicit ServedImage(const std::filesystem::path& image);

    // Whether a requested name names this image.
    bool named_by(const std::string& name) const;

    // The file to send: still the file it was when offered. Throws
    // RequestError when it is gone or has been replaced by a link elsewhere.
    std::filesystem::path file() const;

    const std::filesystem::path& path() const { return m_canonical; }

private:
    std::filesystem::path m_given;      // absolute, lexically normal
    std::filesystem::path m_canonical;  // links resolved
};

}  // namespace tftp
