#pragma once
// The loaded catalog and the queries over its "devices" section.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/include_failure.h"

class CurlClient;
namespace catalog_trust {
class DocumentTrust;
}

class Repo {
public:
    // Resolves `catalog` to `depth` include levels with `client` and keeps it.
    // With `trust`, this and every later resolution admits only the
    // documents it accepts.
    void load(std::shared_ptr<CurlClient> client, const nlohmann::json& catalog, int depth,
              bool local_only, std::shared_ptr<catalog_trust::DocumentTrust> trust = nullptr);

    // Every document left out since the last load(), with why, in the order
    // they were met: at the load and at each later resolution.
    const json_utils::IncludeFailures& failures() const { return m_failures; }

    // The URL of the catalog document that brought `model`; empty for a
    // model of the catalog the program was given itself.
    std::string document_of(const std::string& model) const {
        const auto it = m_origins.find(model);
        return it == m_origins.end() ? std::string() : it->second;
    }

    // What decides on fetched documents, with its refusals; null without one.
    const catalog_trust::DocumentTrust* trust() const { return m_trust.get(); }

    // The resolved catalog; callers may write through it.
    nlohmann::json& operator()() { return m_catalog; }

    // Resolves the catalog further when it is resolved to less than `depth`.
    void resolve_depth(int depth);

    // The catalog's "devices", after resolving to depth 2.
    nlohmann::json& device_catalog();

    // Every component key named in a "hw_constraint" of the model's files,
    // once each, in ascending byte order. Expands the model's entry.
    std::vector<std::string> constraint_keys(const std::string& model);

    // The model whose "net-discovery" TXT "model" pattern fully matches `id`,
    // or an empty text.
    std::string model_from_id(const std::string& id);

    // The model's "firmware" without the packages, components and files that
    // do not fit `device`; null for an empty model or a model without firmware.
    nlohmann::json GetMatchingFirmwarePackages(const nlohmann::json& device);

private:
    // Replaces the model's device entry by its fully resolved form.
    nlohmann::json& expand_device(const std::string& model);
    CurlClient& client();

    std::shared_ptr<CurlClient> m_client;
    int m_depth = 0;
    bool m_local_only = false;
    std::shared_ptr<catalog_trust::DocumentTrust> m_trust;
    nlohmann::json m_catalog;
    json_utils::IncludeFailures m_failures;
    std::map<std::string, std::string> m_origins;  // model -> document URL
};
