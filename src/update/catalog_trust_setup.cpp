/*
 * Joins the built-in keys with the caller's and builds the document check from them.
 */
#include "update/catalog_trust_setup.h"

#include "catalog/builtin_keys.h"

namespace korvan::update {

std::shared_ptr<catalog_trust::DocumentTrust> make_catalog_trust(
    const std::vector<std::pair<std::string, std::string>>& extra_keys,
    const std::filesystem::path& config_dir, bool require_signed,
    std::function<void(const std::string&)> log) {
    // A list of its own, so appending the extra keys leaves the source of the built-in ones
    // unchanged.
    auto keys = builtin_trusted_keys();
    keys.insert(keys.end(), extra_keys.begin(), extra_keys.end());
    return catalog_trust::make_document_trust(keys, config_dir, require_signed, std::move(log));
}

}  // namespace korvan::update
