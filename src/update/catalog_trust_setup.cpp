#include "update/catalog_trust_setup.h"

#include "catalog/builtin_keys.h"
#include "host/user_folders.h"

namespace korvan::update {

std::shared_ptr<catalog_trust::DocumentTrust> make_catalog_trust(
    const std::vector<std::pair<std::string, std::string>>& extra_keys,
    const std::filesystem::path& config_dir, bool require_signed,
    std::function<void(const std::string&)> log, catalog_trust::Freshness freshness) {
    auto keys = builtin_trusted_keys();
    keys.insert(keys.end(), extra_keys.begin(), extra_keys.end());
    return catalog_trust::make_document_trust(keys, config_dir, require_signed, std::move(log),
                                              std::move(freshness));
}

std::filesystem::path catalog_sequence_file() {
    return host::ensure_user_folder(host::UserFolder::state) / catalog_trust::kSequenceFileName;
}

}  // namespace korvan::update
