#pragma once
// What loading the catalog came to, the same for both faces: each document
// that was left out, with why, and the device models the catalog still
// holds. The faces show it; whether any device can be updated is decided
// here.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/include_failure.h"

class Repo;

namespace korvan::update {

// A component of the catalog that cannot be updated: no registered device
// family programs its method, none checks its connection, or the family
// refuses a parameter of its connection.
struct UnusableComponent {
    std::string document;  // the URL of the document that brought the model; empty: the
                           // catalog the program was given
    std::string model;
    std::string package;    // the package's version
    std::string component;  // the component key
    std::string reason;     // in English
};

struct CatalogReport {
    // One entry per document left out, in the order they were met.
    json_utils::IncludeFailures failed;
    // The device models the loaded catalog holds, by name.
    std::vector<std::string> models;
    // Every component that cannot be updated, in catalog order.
    std::vector<UnusableComponent> unusable;
    // Documents taken with a warning (signed longer ago than allowed), in
    // English, one sentence each.
    std::vector<std::string> warnings;

    bool complete() const { return failed.empty() && unusable.empty(); }
    // Whether every component the catalog lists can be updated. A catalog
    // that holds one that cannot is at fault: no update runs with it.
    bool usable() const { return unusable.empty(); }
    // Whether any device can be updated with what was loaded.
    bool models_left() const { return !models.empty(); }
};

// The components of `catalog`'s device models (those already resolved) that
// cannot be updated with the registered device families; `document_of`
// names the document of a model.
std::vector<UnusableComponent> unusable_components(
    const nlohmann::json& catalog,
    const std::function<std::string(const std::string& model)>& document_of = {});

// One line for the component: "<document>: model "M", package V, component
// "K" cannot be updated: <reason>".
std::string unusable_text(const UnusableComponent& component);

// The report of `repo` as loaded (its failures so far and its models).
CatalogReport catalog_report(Repo& repo);

// The sentence that closes a report: whether any model is left and what
// that means (marked for translation); empty for a complete catalog with
// models.
const char* catalog_report_summary(const CatalogReport& report);

// The report in English: one line per document and the summary.
std::string catalog_report_text(const CatalogReport& report);

// Writes the report to the log: a warning when anything is missing.
void log_catalog_report(const CatalogReport& report);

}  // namespace korvan::update
