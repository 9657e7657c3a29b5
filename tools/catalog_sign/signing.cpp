/*
 * Makes Ed25519 keys as PEM text, signs bytes with them through OpenSSL, and collects the files to
 * be signed. The dated signing path runs from the short sign overload, which fills in time and
 * sequence, to the longer one, which has catalog_trust build the message from facts and document,
 * passes it to sign_bytes and wraps the raw signature as file text. OpenSSL objects sit in
 * unique_ptr owners, so a throw frees them too.
 */
#include "catalog_sign/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <stdexcept>

namespace catalog_signing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Reports the oldest queued error, then empties the queue so leftovers cannot colour a later
// message. With nothing queued, as when a PEM holds a valid key of another type, the text is just
// `what`.
std::runtime_error openssl_error(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return std::runtime_error(what + (code != 0 ? std::string(": ") + text : std::string()));
}

// Copies the bytes out, because the BIO keeps ownership of its buffer and frees it with itself.
std::string text_of(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

KeyPair generate_key_pair() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key)
        throw openssl_error("cannot make an Ed25519 key");
    Bio private_bio(BIO_new(BIO_s_mem()), &BIO_free);
    Bio public_bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!private_bio || !public_bio ||
        PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1)
        throw openssl_error("cannot write the key pair");
    return {text_of(private_bio.get()), text_of(public_bio.get())};
}

std::string sign_bytes(std::string_view private_pem, std::string_view document) {
    // BIO_new_mem_buf takes an int length and treats a negative one as "use strlen", so the size
    // must fit before the cast.
    if (private_pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error("not an Ed25519 private key");
    // The BIO reads private_pem in place, without copying it.
    Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())), &BIO_free);
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw openssl_error("not an Ed25519 private key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // length goes in as the buffer's capacity and comes back as the bytes written; both must be
    // 64.
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // The digest stays null because Ed25519 hashes internally, and it signs only in one shot, with
    // no update calls.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(document.data()),
                       document.size()) != 1 ||
        length != signature.size())
        throw openssl_error("cannot sign");
    return signature;
}

std::string sign(std::string_view private_pem, std::string_view document,
                 catalog_trust::SignedFacts facts) {
    // Replaces any text the caller set, and must precede signed_message so that message and file
    // carry the same facts.
    facts.issued = catalog_trust::utc_text(facts.issued_at);
    return catalog_trust::signature_file_text(
        facts, sign_bytes(private_pem, catalog_trust::signed_message(facts, document)));
}

std::string sign(std::string_view private_pem, std::string_view document) {
    catalog_trust::SignedFacts facts;
    facts.issued_at = static_cast<std::int64_t>(std::time(nullptr));
    // Signing at Unix time 1700000000 gives sequence 1700000000.
    facts.sequence = static_cast<std::uint64_t>(facts.issued_at);
    return sign(private_pem, document, facts);
}

std::vector<std::filesystem::path> documents_of(const std::filesystem::path& path) {
    // A path that is not a folder comes back unchecked, whatever its extension and even if it does
    // not exist.
    if (!std::filesystem::is_directory(path))
        return {path};
    std::vector<std::filesystem::path> documents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            documents.push_back(entry.path());
    // Directory iteration order is unspecified, so sorting is what makes the result repeatable.
    std::sort(documents.begin(), documents.end());
    return documents;
}

}  // namespace catalog_signing
