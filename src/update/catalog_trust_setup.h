#pragma once
// The check every catalog document fetched must pass, set up the same way
// for both faces: the keys built into the program, the face's own keys, the
// administrator's folder (keys.d/ and trust.json) and the demand for
// signatures everywhere.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/document_trust.h"

namespace korvan::update {

// `extra_keys` (name and PEM text) are trusted besides the built-in ones;
// `config_dir` is the administrator's folder; `require_signed` demands a
// good signature on every document whatever trust.json says. `log` gets the
// keys trusted, each one left out, and each document taken or refused.
// `freshness` says where the sequences accepted are remembered (the faces:
// catalog_sequence_file()) and the age allowed.
std::shared_ptr<catalog_trust::DocumentTrust> make_catalog_trust(
    const std::vector<std::pair<std::string, std::string>>& extra_keys,
    const std::filesystem::path& config_dir, bool require_signed,
    std::function<void(const std::string&)> log, catalog_trust::Freshness freshness = {});

// The file in the user's state folder that remembers the catalog sequences.
std::filesystem::path catalog_sequence_file();

}  // namespace korvan::update
