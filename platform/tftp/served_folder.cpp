/*
 * Two spellings of one folder are kept: the absolute path as given, for judging absolute requests,
 * and the canonical path, which decides what may be served. A requested name is first refused on
 * its text alone, then resolved on disk, and the real path is tested again.
 */
#include "tftp/served_folder.h"

#include <stdexcept>

namespace tftp {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `root` itself or lies below it (both lexically normal).
bool is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    // Compares whole components, so /srv/tftp2 does not count as lying below /srv/tftp.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end())
            break;  // a trailing separator of the root
        if (p == path.end() || *p != *r)
            return false;
    }
    return true;
}

}  // namespace

ServedFolder::ServedFolder(const fs::path& root) {
    std::error_code ec;
    m_given = fs::absolute(root, ec).lexically_normal();
    m_canonical = fs::canonical(root, ec);
    if (ec || !fs::is_directory(m_canonical))
        throw std::runtime_error("TFTP folder " + root.string() + " is not a folder");
}

fs::path ServedFolder::resolve(const std::string& name) const {
    const fs::path requested(name);
    fs::path candidate;
    if (requested.is_absolute()) {
        candidate = requested.lexically_normal();
        if (!is_within(candidate, m_given) && !is_within(candidate, m_canonical))
            throw RequestError(kAccessViolation, "Access violation");
    } else {
        // Normalising folds inner steps, a/../../b becoming ../b, so a name that climbs out shows
        // it in its first component.
        const fs::path relative = requested.lexically_normal();
        if (!relative.empty() && *relative.begin() == "..")
            throw RequestError(kAccessViolation, "Access violation");
        candidate = m_canonical / relative;
    }
    std::error_code ec;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec)
        throw RequestError(kFileNotFound, "File not found");
    // Links are followed by canonical(): the target itself must lie inside.
    if (!is_within(real, m_canonical))
        throw RequestError(kAccessViolation, "Access violation");
    if (!fs::is_regular_file(real, ec))
        throw RequestError(kFileNotFound, "File not found");
    // The canonical path is returned, so one file reached under two names compares equal in
    // server::resolve.
    return real;
}

}  // namespace tftp
