/*
 * Decides whether a fetched catalog document may be used, and builds the object that decides.
 * make_document_trust collects the built-in keys and those in keys.d, combines the caller's
 * signing requirement with trust.json, and logs the result. admit then fetches the signature
 * beside a document and leaves the verdict to admit_fetched, which can also be called directly
 * with a signature already at hand. Refusals are returned as false, logged and kept in m_refusals.
 */
#include "catalog/document_trust.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace catalog_trust {
namespace {

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The signature beside `url`, or false when there is none: no such file, or
// an HTTP error status for it.
bool fetch_signature(CurlClient& client, const std::string& url, std::string& signature) {
    const std::string sig_url = url + ".sig";
    // A local signature is looked for on disk first, so a missing one counts as unsigned without
    // asking the client.
    if (is_local_url(sig_url)) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(strip_domain(sig_url), ec))
            return false;
    }
    std::ostringstream buffer;
    if (client.get_contents(sig_url, buffer) != 0)
        return false;
    signature = buffer.str();
    return true;
}

}  // namespace

DocumentTrust::DocumentTrust(TrustedKeys keys, bool require_signed,
                             std::function<void(const std::string&)> log)
    : m_keys(std::move(keys)), m_require_signed(require_signed), m_log(std::move(log)) {}

bool DocumentTrust::admit(CurlClient& client, const std::string& url, const std::string& document) {
    std::string signature;
    // A null pointer stands for "no signature", which differs from an empty one: an empty
    // signature still goes to verification.
    return admit_fetched(url, document,
                         fetch_signature(client, url, signature) ? &signature : nullptr);
}

bool DocumentTrust::admit_fetched(const std::string& url, const std::string& document,
                                  const std::string* signature) {
    // A signature that is present settles the matter. If verify throws std::runtime_error the
    // document is refused, even over https, and never falls through to the rules for unsigned
    // ones.
    if (signature) {
        try {
            const std::string key = m_keys.verify(document, *signature);
            note("catalog document " + url + ": signature verified with key " + key);
            return true;
        } catch (const std::runtime_error& e) {
            return refuse(url, e.what());
        }
    }
    if (m_require_signed)
        return refuse(url, "it has no signature (" + url + ".sig) and signatures are required");
    // Reached only for unsigned documents when signatures are optional. An http URL stops here,
    // while https and local files pass.
    if (!starts_with_nocase(url, "https://") && !is_local_url(url))
        return refuse(url, "it has no signature (" + url +
                               ".sig) and came over a connection that is not https");
    note("catalog document " + url + ": unsigned, taken as it came over https or from a file");
    return true;
}

// Returns false in every case, so callers can refuse and return in one statement.
bool DocumentTrust::refuse(const std::string& url, const std::string& reason) {
    m_refusals.push_back({url, reason});
    const std::string line = "catalog document " + url + " refused: " + reason;
    note(line);
    return false;
}

void DocumentTrust::note(const std::string& line) const {
    if (m_log)
        m_log(line);
}

bool read_require_signed(const std::filesystem::path& config_dir,
                         const std::function<void(const std::string&)>& problem) {
    const auto path = config_dir / "trust.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return false;
    // Once the file has been found, a failure to read or parse it, or a value of the wrong type,
    // turns the requirement on. A typing error in trust.json thus cannot switch it off; only a
    // missing setting or an explicit false gives false.
    try {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot be read");
        const auto settings = nlohmann::json::parse(in, nullptr, true, true);
        if (!settings.is_object())
            throw std::runtime_error("is no JSON object");
        const auto value = settings.find("require_signed");
        if (value == settings.end())
            return false;
        if (!value->is_boolean())
            throw std::runtime_error("\"require_signed\" is no boolean");
        return value->get<bool>();
    } catch (const std::exception& e) {
        if (problem)
            problem("setting " + path.string() + " " + e.what() + "; signatures are required");
        return true;
    }
}

std::shared_ptr<DocumentTrust> make_document_trust(
    const std::vector<std::pair<std::string, std::string>>& builtin,
    const std::filesystem::path& config_dir, bool require_signed,
    std::function<void(const std::string&)> log) {
    auto problem = [&](const std::string& line) {
        if (log)
            log(line);
    };
    TrustedKeys keys;
    for (const auto& [name, pem] : builtin) {
        // Caught per key, so one unusable key is reported and the others are still added.
        try {
            keys.add(PublicKey(name, pem));
        } catch (const std::exception& e) {
            problem(std::string(e.what()) + "; left out");
        }
    }
    keys.add_folder(config_dir / "keys.d", problem);
    // Either source can demand signatures and neither can cancel the other's demand. The file is
    // read first so that its problems are logged even when the caller already requires signatures.
    require_signed = read_require_signed(config_dir, problem) || require_signed;

    std::string names;
    for (const auto& key : keys.keys())
        names += (names.empty() ? "" : ", ") + key.name();
    problem("catalog signing keys trusted: " + (names.empty() ? "none" : names) +
            (require_signed ? "; every catalog document must be signed"
                            : "; unsigned catalog documents only over https or from files"));
    // `log` is moved only here, because `problem` refers to it and is used up to the line above.
    return std::make_shared<DocumentTrust>(std::move(keys), require_signed, std::move(log));
}

}  // namespace catalog_trust
