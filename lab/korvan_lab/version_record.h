#pragma once
// The small version record every lab image carries, so that a lab device can
// say what is really in its flash. It lies at RECORD_OFFSET of the image:
// "KVR1", the version (NUL-padded to 20 bytes), the image's size and an
// FNV-1a checksum of the image with the record's own 32 bytes left out, both
// 32-bit little-endian. An image cut short or damaged has no valid record.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvan::lab {

inline constexpr std::size_t RECORD_OFFSET = 0x100;
inline constexpr std::size_t RECORD_SIZE = 32;

// The version of the image that begins at `memory`[0]: none when there is no
// record or the image behind it is not whole.
std::optional<std::string> image_version(std::span<const std::uint8_t> memory);

// The version of the image in the file at `path`; none for a missing file
// or an image without a valid record.
std::optional<std::string> file_version(const std::filesystem::path& path);

// `image` with its record set to `version` (for making lab images).
std::vector<std::uint8_t> with_version_record(std::vector<std::uint8_t> image,
                                              const std::string& version);

}  // namespace korvan::lab
