#pragma once
// Detached Ed25519 signatures over catalog documents, checked with OpenSSL:
// the public keys the program trusts and the check of one signature.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace catalog_trust {

// An Ed25519 signature is exactly this long; anything else is refused unread.
inline constexpr std::size_t kSignatureSize = 64;

// One trusted Ed25519 public key and the name it is reported by.
class PublicKey {
public:
    // `pem` holds a "PUBLIC KEY" block. Throws std::runtime_error naming
    // `name` and the reason when it is no Ed25519 key of 32 bytes.
    PublicKey(std::string name, std::string_view pem);

    const std::string& name() const { return m_name; }
    // Whether `signature` was made by this key's private half over exactly `document`.
    bool verifies(std::string_view document, std::string_view signature) const;

private:
    struct KeyDeleter {
        void operator()(void* key) const;
    };
    std::string m_name;
    std::shared_ptr<void> m_key;  // EVP_PKEY, shared so that keys copy cheaply
};

// Every key a signature may come from; several at once allow key rotation.
class TrustedKeys {
public:
    void add(PublicKey key) { m_keys.push_back(std::move(key)); }
    // Adds each "*.pub" file of `folder` (a missing folder adds nothing). A
    // file that cannot be read or holds no valid key is reported through
    // `problem` and left out.
    void add_folder(const std::filesystem::path& folder,
                    const std::function<void(const std::string&)>& problem);

    bool empty() const { return m_keys.empty(); }
    const std::vector<PublicKey>& keys() const { return m_keys; }

    // The name of the key that made `signature` over `document`. Throws
    // std::runtime_error with the reason otherwise: an empty or truncated
    // signature, no trusted key, or no trusted key that made it.
    std::string verify(std::string_view document, std::string_view signature) const;

private:
    std::vector<PublicKey> m_keys;
};

}  // namespace catalog_trust
