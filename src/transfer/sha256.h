#pragma once
// SHA-256 digest (FIPS 180-4) through OpenSSL, the stronger of the two proofs
// that a firmware file is the one the catalog names.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

class Sha256 {
public:
    // Throws std::runtime_error when OpenSSL cannot start a digest.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is done then.
    std::string final();

private:
    struct ContextDeleter {
        void operator()(void* context) const;
    };
    std::unique_ptr<void, ContextDeleter> m_context;
};

// The digest of a whole file, read in 64 KiB blocks. Throws
// std::runtime_error("Cannot open file") when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);
