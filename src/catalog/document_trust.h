#pragma once
// Which fetched catalog documents the loader may use. A document may carry a
// detached Ed25519 signature at "<its URL>.sig" over its exact bytes. A
// signature present must be good; a document without one is used only over
// https or from a file, and not at all when signatures are required.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

    bool require_signed() const { return m_require_signed; }
    const TrustedKeys& keys() const { return m_keys; }
    // Every refusal so far, in order.
    const std::vector<Refusal>& refusals() const { return m_refusals; }

private:
    bool refuse(const std::string& url, const std::string& reason);
    void note(const std::string& line) const;

    TrustedKeys m_keys;
    bool m_require_signed;
    std::function<void(const std::string&)> m_log;
    std::vector<Refusal> m_refusals;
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
    std::function<void(const std::string&)> log);

}  // namespace catalog_trust
