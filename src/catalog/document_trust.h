#pragma once
// Which fetched catalog documents the loader may use. A document may carry a
// detached Ed25519 signature at "<its URL>.sig" over its exact bytes, its
// issue time and its sequence number. A signature present must be good, and
// its sequence no lower than the highest one accepted before for the same
// address (an older document served again is refused); a document signed
// longer ago than the allowed age is taken with a warning. A document
// without one, or with an undated signature of the first signing tool, is
// used only over https or from a file, and not at all when signatures are
// required.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/sequence_memory.h"
#include "catalog/signature.h"

class CurlClient;

namespace catalog_trust {

// The administrator's folder: trusted keys in keys.d/*.pub, settings in trust.json.
inline constexpr const char* kSystemConfigDir = "/etc/korvan-updater";

// A document left out, and why.
struct Refusal {
    std::string url;
    std::string reason;
};

// How fresh a signed document must be, and where the sequences accepted are
// remembered.
struct Freshness {
    // Empty: remembered for the life of the DocumentTrust only.
    std::filesystem::path sequence_file;
    // A document signed longer ago is taken with a warning.
    std::chrono::seconds max_age = std::chrono::hours(24 * 7);
    // Seconds since 1970; empty: the system clock.
    std::function<std::int64_t()> now;
};

// The age allowed by default, in days, as the faces' options name it.
inline constexpr int kDefaultMaxAgeDays = 7;

class DocumentTrust {
public:
    // `log` receives one line per document decided and per refusal.
    DocumentTrust(TrustedKeys keys, bool require_signed,
                  std::function<void(const std::string&)> log = {});

    // Decides on `document`, the bytes fetched from `url`, fetching its
    // signature with `client`. False when it is refused: the refusal is
    // recorded, logged and printed. A signature that cannot be fetched
    // because the transfer failed throws, like a failed document fetch.
    bool admit(CurlClient& client, const std::string& url, const std::string& document);
    // The same decision once the signature is known: `signature` is null
    // when "<url>.sig" does not exist.
    bool admit_fetched(const std::string& url, const std::string& document,
                       const std::string* signature);

    void set_freshness(Freshness freshness);

    bool require_signed() const { return m_require_signed; }
    const TrustedKeys& keys() const { return m_keys; }
    // Every refusal so far, in order.
    const std::vector<Refusal>& refusals() const { return m_refusals; }
    // Every warning so far (a document older than the allowed age), in order.
    const std::vector<std::string>& warnings() const { return m_warnings; }

private:
    bool admit_dated(const std::string& url, const std::string& document,
                     const SignatureFile& file);
    void warn(const std::string& line);
    bool refuse(const std::string& url, const std::string& reason);
    void note(const std::string& line) const;

    TrustedKeys m_keys;
    bool m_require_signed;
    std::function<void(const std::string&)> m_log;
    std::vector<Refusal> m_refusals;
    std::vector<std::string> m_warnings;
    Freshness m_freshness;
    std::unique_ptr<SequenceMemory> m_sequences;
};

// Whether `config_dir`/trust.json demands signatures everywhere
// ({"require_signed": true}). No file: false. A file that cannot be read or
// understood is reported through `problem` and counts as true, so a broken
// setting never loosens the check.
bool read_require_signed(const std::filesystem::path& config_dir,
                         const std::function<void(const std::string&)>& problem);

// The check the program applies: the keys `builtin` (name and PEM text),
// the keys in `config_dir`/keys.d, and signatures required everywhere when
// `require_signed` or `config_dir`/trust.json says so. A built-in or
// installed key that is not valid is logged and left out.
std::shared_ptr<DocumentTrust> make_document_trust(
    const std::vector<std::pair<std::string, std::string>>& builtin,
    const std::filesystem::path& config_dir, bool require_signed,
    std::function<void(const std::string&)> log, Freshness freshness = {});

}  // namespace catalog_trust
