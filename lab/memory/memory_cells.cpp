/*
 * Holds a block of cells behind one pointer, which first leads into a vector and, once keep_in()
 * succeeds, into a shared file mapping. Reads and writes go through that pointer either way.
 * Pointers taken from begin() before the move are no longer valid after it.
 */
#include "lab/memory/memory_cells.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvan::lab {

namespace {

[[noreturn]] void fail(const std::string& doing, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), doing + " " + file.string());
}

// Closes the descriptor on every path out; the mapping outlives it.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

MemoryCells::MemoryCells(std::size_t size, std::uint8_t erased)
    : m_size(size), m_own(size, erased), m_cells(m_own.data()) {}

MemoryCells::~MemoryCells() {
    if (m_mapping)
        ::munmap(m_mapping, m_size);
}

bool MemoryCells::keep_in(const std::filesystem::path& file) {
    const Descriptor fd{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (fd.fd < 0)
        fail("cannot open", file);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        fail("cannot inspect", file);
    const bool kept = static_cast<std::size_t>(st.st_size) == m_size;
    // Touching mapped cells beyond the file's end would raise SIGBUS, so the file gets its full
    // size first.
    if (!kept && ::ftruncate(fd.fd, static_cast<off_t>(m_size)) != 0)
        fail("cannot size", file);
    void* mapping = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (mapping == MAP_FAILED)
        fail("cannot map", file);
    auto* cells = static_cast<std::uint8_t*>(mapping);
    // Copied before the old storage is released, since m_cells still points into it. A failure up
    // to here throws with the object unchanged.
    if (!kept)
        std::memcpy(cells, m_cells, m_size);
    if (m_mapping)
        ::munmap(m_mapping, m_size);
    m_mapping = mapping;
    m_cells = cells;
    m_own.clear();
    m_own.shrink_to_fit();
    return kept;
}

}  // namespace korvan::lab
