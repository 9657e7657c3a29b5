#pragma once
// Bit order reversal of image bytes: the FPGA reads its configuration least
// significant bit first, the flash is written most significant bit first.
#include <cstddef>
#include <cstdint>

namespace spi_flash {

constexpr uint8_t reverse_bits(uint8_t byte) {
    byte = static_cast<uint8_t>(((byte & 0xF0) >> 4) | ((byte & 0x0F) << 4));
    byte = static_cast<uint8_t>(((byte & 0xCC) >> 2) | ((byte & 0x33) << 2));
    return static_cast<uint8_t>(((byte & 0xAA) >> 1) | ((byte & 0x55) << 1));
}

inline void reverse_bits(uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        data[i] = reverse_bits(data[i]);
}

}  // namespace spi_flash
