/*
 * Decides whether a fetched catalog document may be used, judging by its detached signature, the
 * sequence already accepted for its URL and how it arrived. Control runs from admit, which fetches
 * the signature, to admit_fetched, which hands dated signatures to admit_dated and judges undated
 * or absent ones by transport. A rejection goes through refuse, which stores the reason and yields
 * the false that callers return. make_document_trust gathers keys and settings first, then builds
 * the object and gives it its freshness rules before anyone can use it.
 */
#include "catalog/document_trust.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "catalog/json_limits.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace catalog_trust {
namespace {

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // Without the cast, a byte above 127 could reach tolower as a negative value, which
               // is undefined behaviour.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// The signature beside `url`, or false when there is none: no such file, or
// an HTTP error status for it.
bool fetch_signature(CurlClient& client, const std::string& url, std::string& signature) {
    const std::string sig_url = url + ".sig";
    if (is_local_url(sig_url)) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(strip_domain(sig_url), ec))
            return false;
    }
    std::ostringstream buffer;
    // `signature` is assigned only on success, so the caller's string stays as it was when the
    // result is false.
    if (client.get_contents(sig_url, buffer, json_utils::kMaxSignatureFileBytes) != 0)
        return false;
    signature = buffer.str();
    return true;
}

}  // namespace

DocumentTrust::DocumentTrust(TrustedKeys keys, bool require_signed,
                             std::function<void(const std::string&)> log)
    : m_keys(std::move(keys)), m_require_signed(require_signed), m_log(std::move(log)) {
    // Gives m_sequences a value from the start, since admit_dated dereferences it without a null
    // check.
    set_freshness({});
}

void DocumentTrust::set_freshness(Freshness freshness) {
    m_freshness = std::move(freshness);
    // The path is read from m_freshness because the parameter has been moved from. The callback
    // keeps `this`, so the object must stay at its address while m_sequences lives.
    m_sequences = std::make_unique<SequenceMemory>(m_freshness.sequence_file,
                                                   [this](const std::string& line) { warn(line); });
}

bool DocumentTrust::admit(CurlClient& client, const std::string& url, const std::string& document) {
    std::string signature;
    return admit_fetched(url, document,
                         fetch_signature(client, url, signature) ? &signature : nullptr);
}

bool DocumentTrust::admit_fetched(const std::string& url, const std::string& document,
                                  const std::string* signature) {
    const bool safe_transport = starts_with_nocase(url, "https://") || is_local_url(url);
    // A signature that is present is always checked, even over https; one that fails leads to a
    // refusal and never falls through to the rules for unsigned documents.
    if (signature) {
        SignatureFile file;
        try {
            file = read_signature_file(*signature);
            // Called inside the try block because admit_dated lets a failed verification escape as
            // an exception, which the handler below turns into a refusal.
            if (file.dated)
                return admit_dated(url, document, file);
            const std::string key = m_keys.verify(document, file.signature);
            // Good, but it says nothing of when: it cannot tell an old
            // document from a new one, so it counts no more than none.
            if (m_require_signed || !safe_transport)
                return refuse(url,
                              "its signature has no issue time and sequence (it was made by an "
                              "older signing tool), so an old document cannot be told from a "
                              "new one; sign it again");
            note("catalog document " + url + ": undated signature verified with key " + key +
                 "; taken as an unsigned document, as it came over https or from a file");
            return true;
        } catch (const std::runtime_error& e) {
            return refuse(url, e.what());
        }
    }
    if (m_require_signed)
        return refuse(url, "it has no signature (" + url + ".sig) and signatures are required");
    if (!safe_transport)
        return refuse(url, "it has no signature (" + url +
                               ".sig) and came over a connection that is not https");
    note("catalog document " + url + ": unsigned, taken as it came over https or from a file");
    return true;
}

bool DocumentTrust::admit_dated(const std::string& url, const std::string& document,
                                const SignatureFile& file) {
    // Verification covers the issue time and sequence together with the document, and must come
    // before either is used: otherwise a forged signature file could raise the remembered sequence
    // and block genuine documents.
    const std::string key = m_keys.verify(signed_message(file.facts, document), file.signature);
    const auto seen = m_sequences->seen(url);
    // An equal sequence passes, so an unchanged document can be fetched again: after 12 was
    // accepted, 12 and 13 pass and 11 is refused. With nothing remembered for the URL, any
    // sequence is taken.
    if (seen && file.facts.sequence < seen->sequence)
        return refuse(url, "it is older than the one used before: its sequence is " +
                               std::to_string(file.facts.sequence) + " (signed " +
                               file.facts.issued + "), sequence " + std::to_string(seen->sequence) +
                               (seen->issued.empty() ? "" : " (signed " + seen->issued + ")") +
                               " was accepted already");
    m_sequences->remember(url, {file.facts.sequence, file.facts.issued});
    note("catalog document " + url + ": signature verified with key " + key + ", sequence " +
         std::to_string(file.facts.sequence) + ", signed " + file.facts.issued);
    const std::int64_t now =
        m_freshness.now ? m_freshness.now() : static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t age = now - file.facts.issued_at;
    // Age only warns. The division drops part days: with 7 days allowed, 734400 seconds is
    // reported as 8 days, while exactly 604800 gives no warning.
    if (age > m_freshness.max_age.count())
        warn("catalog document " + url + " was signed " + file.facts.issued + ", " +
             std::to_string(age / 86400) + " days ago, longer ago than the " +
             std::to_string(m_freshness.max_age.count() / 86400) +
             " days allowed: it may be out of date, or a newer one may be held back");
    return true;
}

void DocumentTrust::warn(const std::string& line) {
    m_warnings.push_back(line);
    // The line is passed as an argument, not as the format, so braces in a URL are not read as
    // placeholders.
    SPDLOG_WARN("{}", line);
}

bool DocumentTrust::refuse(const std::string& url, const std::string& reason) {
    m_refusals.push_back({url, reason});
    const std::string line = "catalog document " + url + " refused: " + reason;
    note(line);
    return false;
}

// An empty std::function throws when called, so a missing log is tested for here and callers need
// not care.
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
    try {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot be read");
        const auto settings = nlohmann::json::parse(in, nullptr, true, true);
        // Needed because find on an array or number reports no member, which would read as "not
        // required" instead of as a broken setting.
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
    std::function<void(const std::string&)> log, Freshness freshness) {
    // Holds `log` by reference, so `log` may be moved away only after the last call of `problem`.
    auto problem = [&](const std::string& line) {
        if (log)
            log(line);
    };
    TrustedKeys keys;
    for (const auto& [name, pem] : builtin) {
        try {
            keys.add(PublicKey(name, pem));
        } catch (const std::exception& e) {
            problem(std::string(e.what()) + "; left out");
        }
    }
    keys.add_folder(config_dir / "keys.d", problem);
    // The file is read on the left of || so that a broken trust.json is still reported when the
    // argument is already true. Either source can demand signatures; neither can lift the other's
    // demand.
    require_signed = read_require_signed(config_dir, problem) || require_signed;

    std::string names;
    for (const auto& key : keys.keys())
        names += (names.empty() ? "" : ", ") + key.name();
    problem("catalog signing keys trusted: " + (names.empty() ? "none" : names) +
            (require_signed ? "; every catalog document must be signed"
                            : "; unsigned catalog documents only over https or from files"));
    auto trust = std::make_shared<DocumentTrust>(std::move(keys), require_signed, std::move(log));
    trust->set_freshness(std::move(freshness));
    return trust;
}

}  // namespace catalog_trust
