#include "transfer/staging_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

StagingFolder::StagingFolder(const std::filesystem::path& parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::string pattern = (parent / "staged-XXXXXX").string();
    // mkdtemp makes the folder with mode 0700 under a name nobody could
    // have prepared.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("Cannot create a folder in " + parent.string() + ": " +
                                 std::strerror(errno));
    m_path = pattern;
}

StagingFolder::~StagingFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}
