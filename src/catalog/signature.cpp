/*
 * Turns PEM text into Ed25519 public keys and checks detached signatures with them through
 * OpenSSL. A TrustedKeys set is filled first, from a folder or key by key; verify() then offers
 * the document and signature to its keys in turn and returns the name of the first that accepts.
 * Loading a folder skips a bad key and reports it, while verifying throws when no key fits, so a
 * returned name is the only sign of success.
 */
#include "catalog/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace catalog_trust {
namespace {

constexpr std::size_t kKeySize = 32;

EVP_PKEY* key_of(const std::shared_ptr<void>& key) {
    return static_cast<EVP_PKEY*>(key.get());
}

}  // namespace

void PublicKey::KeyDeleter::operator()(void* key) const {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

PublicKey::PublicKey(std::string name, std::string_view pem) : m_name(std::move(name)) {
    auto fail = [&](const std::string& why) {
        ERR_clear_error();  // nothing of this key's failure may reach a later check
        return std::runtime_error("key " + m_name + ": " + why);
    };
    // BIO_new_mem_buf takes an int length and reads a negative one as "up to the terminating
    // zero", which a string_view need not have.
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw fail("not a PEM public key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        throw fail("cannot be read");
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!key)
        throw fail("not a PEM public key of a known type and length");
    // Owned from here on, so the throws below free the key: a constructor that throws still
    // destroys its finished members.
    m_key = std::shared_ptr<void>(key, KeyDeleter());
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        throw fail("not an Ed25519 key");
    std::size_t length = 0;
    // With a null buffer OpenSSL only reports the length.
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &length) != 1 || length != kKeySize)
        throw fail("an Ed25519 public key has 32 bytes, this one " + std::to_string(length));
}

bool PublicKey::verifies(std::string_view document, std::string_view signature) const {
    if (signature.size() != kSignatureSize)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // Ed25519 hashes internally, so no digest is named and the message goes in with one call. Only
    // 1 means a match; 0 and negative results are both refusals.
    const bool good =
        context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_of(m_key)) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(document.data()),
                         document.size()) == 1;
    ERR_clear_error();
    return good;
}

void TrustedKeys::add_folder(const std::filesystem::path& folder,
                             const std::function<void(const std::string&)>& problem) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return;
    std::vector<std::filesystem::path> files;
    // If the folder cannot be opened, ec is set and the loop has no entries. Only the last suffix
    // counts: a.pub is taken, a.pub.bak is not.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".pub")
            files.push_back(entry.path());
    if (ec && problem)
        problem("key folder " + folder.string() + " cannot be listed: " + ec.message());
    std::sort(files.begin(), files.end());  // a stable order for the log
    for (const auto& path : files) {
        try {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            // An empty file passes this test, since only the output stream notes that nothing was
            // copied; the PublicKey constructor then refuses it.
            if (!in)
                throw std::runtime_error("key " + path.string() + ": cannot be read");
            add(PublicKey(path.string(), text.str()));
        } catch (const std::exception& e) {
            if (problem)
                problem(std::string(e.what()) + "; left out");
        }
    }
}

std::string TrustedKeys::verify(std::string_view document, std::string_view signature) const {
    if (signature.empty())
        throw std::runtime_error("its signature is empty");
    if (signature.size() != kSignatureSize)
        throw std::runtime_error("its signature has " + std::to_string(signature.size()) +
                                 " bytes, an Ed25519 signature 64");
    if (m_keys.empty())
        throw std::runtime_error("it is signed, but no signing key is trusted");
    for (const auto& key : m_keys)
        if (key.verifies(document, signature))
            return key.name();
    throw std::runtime_error("its signature was not made over this document by a trusted key");
}

}  // namespace catalog_trust
