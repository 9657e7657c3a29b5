#include "flash/spi/image_check.h"

#include "flash/spi/flash_support.h"

std::optional<uint64_t> jedec_capacity(const std::array<uint8_t, 3>& id) {
    if (id[2] < 0x10 || id[2] > 0x1F)
        return std::nullopt;
    return uint64_t{1} << id[2];
}

std::string fpga_image_problem(const std::string& file, uint64_t file_size, uint64_t payload,
                               const std::array<uint8_t, 3>& id) {
    const auto capacity = jedec_capacity(id);
    const std::string flash = spi_flash::message(
        "the SPI flash (JEDEC id {:02X} {:02X} {:02X}{})", unsigned{id[0]}, unsigned{id[1]},
        unsigned{id[2]}, capacity ? spi_flash::message(", {} bytes", *capacity) : "");
    if (file_size == 0)
        return spi_flash::message("{}: the image is empty (0 bytes); nothing was written to {}",
                                  file, flash);
    if (capacity && payload > *capacity)
        return spi_flash::message("{}: the image of {} bytes is larger than {}", file, payload,
                                  flash);
    return {};
}
