#pragma once
// The cells of a lab device's memory (an SPI flash, a controller's flash):
// in the process, or in a file mapped into it. In a file every write lands
// there as it is made, so a program killed in the middle of an update leaves
// the memory exactly as far as the update got, as a real device is left.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace korvan::lab {

class MemoryCells {
public:
    // `size` cells, each at `erased`, in the process.
    MemoryCells(std::size_t size, std::uint8_t erased);
    ~MemoryCells();
    MemoryCells(const MemoryCells&) = delete;
    MemoryCells& operator=(const MemoryCells&) = delete;

    // Moves the cells into `file` and keeps them there from now on. A file
    // of exactly this size holds the memory from an earlier run: its
    // contents become the cells (true). Otherwise the file is made (or
    // replaced) with the cells as they are (false). Throws
    // std::system_error when the file cannot be opened or mapped.
    bool keep_in(const std::filesystem::path& file);

    std::size_t size() const { return m_size; }
    std::uint8_t* begin() { return m_cells; }
    std::uint8_t* end() { return m_cells + m_size; }
    const std::uint8_t* begin() const { return m_cells; }
    const std::uint8_t* end() const { return m_cells + m_size; }
    std::uint8_t& operator[](std::size_t i) { return m_cells[i]; }
    std::uint8_t operator[](std::size_t i) const { return m_cells[i]; }

private:
    std::size_t m_size;
    std::vector<std::uint8_t> m_own;  // the cells while they are in the process
    void* m_mapping = nullptr;        // the cells once they are in a file
    std::uint8_t* m_cells;
};

}  // namespace korvan::lab
