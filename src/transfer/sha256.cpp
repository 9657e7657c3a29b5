/*
 * Computes SHA-256 digests by passing the data to an OpenSSL digest context, which holds all the
 * state between calls. The context is kept as a void pointer, so each use here casts it back to
 * EVP_MD_CTX. Failed OpenSSL calls become std::runtime_error.
 */
#include "transfer/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "transfer/file_blocks.h"

void Sha256::ContextDeleter::operator()(void* context) const {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    // If the start fails, the throw still frees the context, because m_context is already a
    // complete member by then.
    if (!m_context ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context.get()), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot start a SHA-256 digest");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context.get()), data, size) != 1)
        throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::final() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context.get()), digest, &length) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    // OpenSSL sets length to the digest's real size, 32 bytes for SHA-256, while the array has
    // room for its largest digest.
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

std::string sha256_file(const std::filesystem::path& path) {
    Sha256 sha256;
    read_file_blocks(
        path, [&](const unsigned char* data, std::size_t size) { sha256.update(data, size); });
    return sha256.final();
}
