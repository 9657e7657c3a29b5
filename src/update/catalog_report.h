#pragma once
// What loading the catalog came to, the same for both faces: each document
// that was left out, with why, and the device models the catalog still
// holds. The faces show it; whether any device can be updated is decided
// here.
#include <string>
#include <vector>

#include "catalog/include_failure.h"

class Repo;

namespace korvan::update {

struct CatalogReport {
    // One entry per document left out, in the order they were met.
    json_utils::IncludeFailures failed;
    // The device models the loaded catalog holds, by name.
    std::vector<std::string> models;
    // Documents taken with a warning (signed longer ago than allowed), in
    // English, one sentence each.
    std::vector<std::string> warnings;

    bool complete() const { return failed.empty(); }
    // Whether any device can be updated with what was loaded.
    bool models_left() const { return !models.empty(); }
};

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
