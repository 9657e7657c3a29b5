#include "transfer/file_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

void read_file_blocks(const std::filesystem::path& path,
                      const std::function<void(const unsigned char*, std::size_t)>& block) {
    // Plain reads into our own buffer: no stream buffer between the page
    // cache and the digest, which keeps hashing at the speed of md5sum.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open file");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        throw std::runtime_error("Cannot open file");

    std::vector<unsigned char> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Cannot read file");
        }
        block(buffer.data(), static_cast<std::size_t>(got));
    }
}
