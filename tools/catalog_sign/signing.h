#pragma once
// Making catalog signing keys and detached Ed25519 signatures with OpenSSL:
// the maintainer's side of what the program checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/signature.h"

namespace catalog_signing {

struct KeyPair {
    std::string private_pem;  // PKCS#8 "PRIVATE KEY"
    std::string public_pem;   // "PUBLIC KEY", what the program trusts
};

// A fresh Ed25519 key pair. Throws std::runtime_error when OpenSSL fails.
KeyPair generate_key_pair();

// The 64-byte Ed25519 signature of exactly `bytes`. Throws
// std::runtime_error when `private_pem` is no Ed25519 private key.
std::string sign_bytes(std::string_view private_pem, std::string_view bytes);

// The signature file (catalog_trust::read_signature_file's dated form) for
// `document` signed at `facts.issued_at` with `facts.sequence`.
std::string sign(std::string_view private_pem, std::string_view document,
                 catalog_trust::SignedFacts facts);
// The same signed now, with the time of signing in seconds as its sequence,
// which grows from one signing to the next.
std::string sign(std::string_view private_pem, std::string_view document);

// The catalog documents of `path`: the file itself, or every "*.json" below
// a folder, in a stable order.
std::vector<std::filesystem::path> documents_of(const std::filesystem::path& path);

}  // namespace catalog_signing
