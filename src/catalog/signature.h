#pragma once
// Detached Ed25519 signatures over catalog documents, checked with OpenSSL:
// the public keys the program trusts and the check of one signature.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace catalog_trust {

// An Ed25519 signature is exactly this long; anything else is refused unread.
inline constexpr std::size_t kSignatureSize = 64;

// What a signature file says besides the signature: when the document was
// signed and its place in the order of the documents published at its
// address. Both are signed with the document's bytes, so that nobody can
// serve an old document as a new one.
struct SignedFacts {
    std::string issued;          // UTC, "2027-01-03T22:15:00Z"
    std::int64_t issued_at = 0;  // the same in seconds since 1970
    std::uint64_t sequence = 0;
};

// A signature file as it was read. One made by the first signing tool holds
// the 64 signature bytes alone (`dated` false): it proves who made the
// document, not when.
struct SignatureFile {
    bool dated = false;
    SignedFacts facts;      // when dated
    std::string signature;  // the 64 Ed25519 bytes
};

// The first line of a dated signature file.
inline constexpr const char* kSignatureFileTag = "korvan-catalog-signature 2";

// Reads a signature file: 64 bytes are an undated signature, anything else
// must be a dated one, four lines:
//   korvan-catalog-signature 2
//   issued: 2027-01-03T22:15:00Z
//   sequence: 17
//   ed25519: <128 hexadecimal digits>
// Throws std::runtime_error naming what is wrong otherwise.
SignatureFile read_signature_file(std::string_view bytes);

// The bytes a dated signature is made over: the file's first three lines,
// then the document exactly as it is served.
std::string signed_message(const SignedFacts& facts, std::string_view document);

// The dated signature file for `signature` (64 bytes) over signed_message().
std::string signature_file_text(const SignedFacts& facts, std::string_view signature);

// "2027-01-03T22:15:00Z" for seconds since 1970, and back (std::nullopt-free:
// throws std::runtime_error for a text of another form).
std::string utc_text(std::int64_t seconds);
std::int64_t utc_seconds(const std::string& text);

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
