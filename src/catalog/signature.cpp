/*
 * Reads and writes signature files and checks Ed25519 signatures with OpenSSL. A dated signature
 * is checked in steps: read_signature_file() yields the facts and the raw signature,
 * signed_message() puts the facts in front of the document, and TrustedKeys::verify() tries the
 * result against its keys. An undated one covers the document alone. Malformed input is reported
 * by exceptions, while PublicKey::verifies() answers a mismatch with false.
 */
#include "catalog/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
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

std::string hex_of(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

// Upper-case digits give -1 too, so that a signature has one spelling only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The text of line `prefix...` at `at` of `text`, moving `at` past it.
std::string take_line(std::string_view text, std::size_t& at, std::string_view prefix) {
    // The newline is required on the last line as well. The error names the prefix up to its first
    // colon or space, so "issued: " is reported as "issued".
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos || text.compare(at, prefix.size(), prefix) != 0)
        throw std::runtime_error("its signature file is not understood (expected a line \"" +
                                 std::string(prefix.substr(0, prefix.find_first_of(": "))) + "\")");
    std::string value(text.substr(at + prefix.size(), end - at - prefix.size()));
    at = end + 1;
    return value;
}

}  // namespace

std::string utc_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::int64_t utc_seconds(const std::string& text) {
    std::tm tm{};
    char z = 0;
    int consumed = 0;
    // The pattern must fill all 20 characters; %n stores how many were read and does not count
    // among the 7 results.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &z, &consumed) != 7 ||
        z != 'Z' || consumed != 20)
        throw std::runtime_error("\"" + text + "\" is no UTC time such as 2027-01-03T22:15:00Z");
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::int64_t seconds = static_cast<std::int64_t>(timegm(&tm));
    // timegm() carries impossible dates over: 2027-02-30 becomes 2027-03-02. Writing the seconds
    // back and comparing refuses these, and also a field that sscanf() took with a blank or a
    // sign.
    if (utc_text(seconds) != text)
        throw std::runtime_error("\"" + text + "\" is no UTC time such as 2027-01-03T22:15:00Z");
    return seconds;
}

std::string signed_message(const SignedFacts& facts, std::string_view document) {
    // These bytes must equal the ones that were signed, so a change of wording, order or newlines
    // here makes existing dated signatures fail.
    std::string message = std::string(kSignatureFileTag) + "\nissued: " + facts.issued +
                          "\nsequence: " + std::to_string(facts.sequence) + "\n";
    message.append(document);
    return message;
}

std::string signature_file_text(const SignedFacts& facts, std::string_view signature) {
    // An empty document leaves just the three header lines, so the file and the signed bytes share
    // one source for them.
    return signed_message(facts, {}) + "ed25519: " + hex_of(signature) + "\n";
}

SignatureFile read_signature_file(std::string_view bytes) {
    SignatureFile file;
    // The length decides first: exactly 64 bytes are taken as the raw signature whatever they
    // hold, and the facts keep their defaults.
    if (bytes.size() == kSignatureSize) {
        file.signature = std::string(bytes);
        return file;
    }
    if (bytes.empty())
        throw std::runtime_error("its signature is empty");
    if (bytes.compare(0, std::string_view(kSignatureFileTag).size(), kSignatureFileTag) != 0)
        throw std::runtime_error("its signature has " + std::to_string(bytes.size()) +
                                 " bytes, an Ed25519 signature 64");
    std::size_t at = 0;
    take_line(bytes, at, kSignatureFileTag);
    file.dated = true;
    file.facts.issued = take_line(bytes, at, "issued: ");
    file.facts.issued_at = utc_seconds(file.facts.issued);
    const std::string sequence = take_line(bytes, at, "sequence: ");
    // Digits only, since stoull() would also take a sign or leading blanks. 19 digits reach at
    // most 9999999999999999999, below the 64-bit limit of 18446744073709551615, so it cannot
    // overflow.
    if (sequence.empty() || sequence.size() > 19 ||
        !std::all_of(sequence.begin(), sequence.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw std::runtime_error("its signature file's sequence \"" + sequence + "\" is no number");
    file.facts.sequence = std::stoull(sequence);
    const std::string hex = take_line(bytes, at, "ed25519: ");
    if (at != bytes.size())
        throw std::runtime_error("its signature file has more than four lines");
    if (hex.size() != 2 * kSignatureSize)
        throw std::runtime_error("its signature has " + std::to_string(hex.size() / 2) +
                                 " bytes, an Ed25519 signature 64");
    // The length check above makes each pair complete. The pair "af" gives 10 * 16 + 15 = 175.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0)
            throw std::runtime_error("its signature is not written in lower-case hexadecimal");
        file.signature += static_cast<char>(high * 16 + low);
    }
    return file;
}

void PublicKey::KeyDeleter::operator()(void* key) const {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

PublicKey::PublicKey(std::string name, std::string_view pem) : m_name(std::move(name)) {
    auto fail = [&](const std::string& why) {
        ERR_clear_error();  // nothing of this key's failure may reach a later check
        return std::runtime_error("key " + m_name + ": " + why);
    };
    // BIO_new_mem_buf() takes an int, and a negative length would make it look for a terminating
    // zero, which a string_view need not have.
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw fail("not a PEM public key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        throw fail("cannot be read");
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (!key)
        throw fail("not a PEM public key of a known type and length");
    // Owned from here on, so that the checks below can throw without leaking the key.
    m_key = std::shared_ptr<void>(key, KeyDeleter());
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        throw fail("not an Ed25519 key");
    std::size_t length = 0;
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &length) != 1 || length != kKeySize)
        throw fail("an Ed25519 public key has 32 bytes, this one " + std::to_string(length));
}

bool PublicKey::verifies(std::string_view document, std::string_view signature) const {
    if (signature.size() != kSignatureSize)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, and the whole document goes in with
    // one call. Only a result of 1 counts: 0, a negative value or a context that could not be made
    // all mean false.
    const bool good =
        context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key_of(m_key)) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(document.data()),
                         document.size()) == 1;
    // OpenSSL's error queue belongs to the thread, so a mismatch left there could show up in an
    // unrelated later call.
    ERR_clear_error();
    return good;
}

void TrustedKeys::add_folder(const std::filesystem::path& folder,
                             const std::function<void(const std::string&)>& problem) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return;
    std::vector<std::filesystem::path> files;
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
            // Catches a file that could not be opened. An empty one passes here and is refused by
            // PublicKey as no PEM key.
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
    // Keys are tried in the order they were added, and the first match gives the name. For a dated
    // signature the caller passes the signed_message() bytes as the document.
    for (const auto& key : m_keys)
        if (key.verifies(document, signature))
            return key.name();
    throw std::runtime_error("its signature was not made over this document by a trusted key");
}

}  // namespace catalog_trust
