#pragma once
// The FPGA family's check of an image against its SPI flash, made once the
// flash has answered its JEDEC id and before anything is erased: the image
// must hold data and fit the flash's capacity.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The capacity in bytes that a JEDEC id's third byte gives (2^n for the
// common 0x10..0x1F codes); none for a code outside them.
std::optional<uint64_t> jedec_capacity(const std::array<uint8_t, 3>& id);

// Why the image in `file` (`file_size` bytes, of which the first `payload`
// hold data: trailing erased pages need no writing) cannot be written into
// the flash that answered `id`, naming the file, its size and the flash's
// capacity; empty when it can. An image of erased bytes only is no fault:
// it writes nothing.
std::string fpga_image_problem(const std::string& file, uint64_t file_size, uint64_t payload,
                               const std::array<uint8_t, 3>& id);
