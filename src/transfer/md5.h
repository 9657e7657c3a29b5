#pragma once
// MD5 message digest (RFC 1321), used to prove that a firmware file is the
// one the catalog names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

class MD5 {
public:
    MD5();

    // Adds bytes to the message; full 64-byte blocks are compressed at once.
    void update(const void* data, std::size_t size);
    // Finishes the message (padding and length) and returns the digest as 32
    // lower-case hexadecimal digits. The object must not be updated afterwards.
    std::string final();

    // Compresses one 64-byte block into the chaining state.
    void transform(const unsigned char* block);

private:
    std::array<std::uint32_t, 4> m_state;
    std::array<std::uint32_t, 2> m_count{0, 0};  // message length in bits: low, high
    std::array<unsigned char, 64> m_buffer{};
};

// The digest of a whole file, read in 64 KiB blocks. Throws
// std::runtime_error("Cannot open file") when the file cannot be read.
std::string md5_file(const std::filesystem::path& path);
