#pragma once
// Reading a whole file in fixed 64 KiB blocks, for the digests.
#include <cstddef>
#include <filesystem>
#include <functional>

// Calls `block` with each piece of the file in order (the last one shorter).
// Throws std::runtime_error("Cannot open file") when the file cannot be
// opened or is a folder, "Cannot read file" when a read fails.
void read_file_blocks(const std::filesystem::path& path,
                      const std::function<void(const unsigned char*, std::size_t)>& block);
