/*
 * Pins one file by two paths taken at construction, the absolute one as given and the one with
 * links resolved. Requested names are compared with these, never joined to a folder, and the
 * resolved path is checked again each time the file is asked for.
 */
#include "tftp/served_image.h"

#include <stdexcept>

namespace tftp {

namespace fs = std::filesystem;

ServedImage::ServedImage(const fs::path& image) {
    std::error_code ec;
    m_given = fs::absolute(image, ec).lexically_normal();
    if (!ec)
        m_canonical = fs::canonical(image, ec);
    // A path ending in a separator has no file name, so no bare name could match it.
    if (ec || !fs::is_regular_file(m_canonical, ec) || m_given.filename().empty())
        throw std::runtime_error("TFTP image " + image.string() + " is not a file");
}

bool ServedImage::named_by(const std::string& name) const {
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    const fs::path requested(name);
    if (requested.is_absolute()) {
        const fs::path normal = requested.lexically_normal();
        return normal == m_given || normal == m_canonical;
    }
    // The bare file name only: "sub/x", "./x" and "../dir/x" name other paths.
    return requested == m_given.filename();
}

fs::path ServedImage::file() const {
    std::error_code ec;
    const fs::path now = fs::canonical(m_given, ec);
    if (ec)
        throw RequestError(kFileNotFound, "File not found");
    // Resolving m_given again reveals a link that now leads elsewhere.
    if (now != m_canonical || !fs::is_regular_file(now, ec))
        throw RequestError(kAccessViolation, "Access violation");
    return now;
}

}  // namespace tftp
