/*
 * Stamps an image with its version record, and reads the version back only when size and checksum
 * show the image to be whole. Both directions rely on the same field offsets and checksum, so they
 * have to change together. A file is loaded whole and put to the same test as flash contents.
 */
#include "lab/korvan_lab/version_record.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvan::lab {

namespace {

constexpr char kMagic[4] = {'K', 'V', 'R', '1'};
// Offsets within the record: magic at 0, version at 4, size at 24, checksum at 28, so 4 + 20 + 4 +
// 4 = 32 bytes.
constexpr std::size_t kVersionBytes = 20;

std::uint32_t read_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void write_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t checksum(std::span<const std::uint8_t> image) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < image.size(); ++i) {
        // The checksum lies inside these bytes (0x100 to 0x11F), so hashing them would change the
        // very value to be stored.
        if (i >= RECORD_OFFSET && i < RECORD_OFFSET + RECORD_SIZE)
            continue;
        hash = (hash ^ image[i]) * 16777619u;
    }
    return hash;
}

}  // namespace

std::optional<std::string> image_version(std::span<const std::uint8_t> memory) {
    if (memory.size() < RECORD_OFFSET + RECORD_SIZE)
        return std::nullopt;
    const std::uint8_t* record = memory.data() + RECORD_OFFSET;
    if (std::memcmp(record, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const std::uint32_t size = read_u32(record + 4 + kVersionBytes);
    // The size is read from the memory itself, so it is bounded before first() uses it. A memory
    // longer than the image is fine: only the stated size is hashed.
    if (size < RECORD_OFFSET + RECORD_SIZE || size > memory.size() ||
        checksum(memory.first(size)) != read_u32(record + 8 + kVersionBytes))
        return std::nullopt;
    const char* version = reinterpret_cast<const char*>(record + 4);
    return std::string(version, strnlen(version, kVersionBytes));
}

std::optional<std::string> file_version(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
    return image_version(image);
}

std::vector<std::uint8_t> with_version_record(std::vector<std::uint8_t> image,
                                              const std::string& version) {
    // At most 19 characters fit, so that the zeroed field keeps a NUL at its end.
    if (image.size() < RECORD_OFFSET + RECORD_SIZE || version.size() >= kVersionBytes)
        throw std::invalid_argument("image too small or version too long for a version record");
    std::uint8_t* record = image.data() + RECORD_OFFSET;
    std::memset(record, 0, RECORD_SIZE);
    std::memcpy(record, kMagic, sizeof kMagic);
    std::memcpy(record + 4, version.data(), version.size());
    write_u32(record + 4 + kVersionBytes, static_cast<std::uint32_t>(image.size()));
    write_u32(record + 8 + kVersionBytes, checksum(image));
    return image;
}

}  // namespace korvan::lab
