#include "update/catalog_report.h"

#include <spdlog/spdlog.h>

#include "catalog/document_trust.h"
#include "catalog/repo.h"
#include "util/translatable.h"

namespace korvan::update {

CatalogReport catalog_report(Repo& repo) {
    CatalogReport report;
    report.failed = repo.failures();
    if (const auto* trust = repo.trust())
        report.warnings = trust->warnings();
    const nlohmann::json& catalog = repo();
    if (catalog.is_object()) {
        const auto devices = catalog.find("devices");
        if (devices != catalog.end() && devices->is_object())
            for (const auto& [model, entry] : devices->items())
                report.models.push_back(model);
    }
    return report;
}

const char* catalog_report_summary(const CatalogReport& report) {
    if (report.models_left())
        return report.complete()
                   ? ""
                   : N_("The device models of the other documents can still be used.");
    if (report.complete())
        return N_("The catalog lists no device model, so no device can be updated.");
    return N_("No device model is left, so no device can be updated.");
}

std::string catalog_report_text(const CatalogReport& report) {
    std::string text;
    for (const auto& failure : report.failed)
        text += "catalog document left out: " + json_utils::describe(failure) + "\n";
    text += catalog_report_summary(report);
    return text;
}

void log_catalog_report(const CatalogReport& report) {
    if (report.complete() && report.models_left())
        SPDLOG_INFO("catalog loaded with {} device model(s)", report.models.size());
    else
        SPDLOG_WARN("catalog loaded with {} document(s) left out and {} device model(s):\n{}",
                    report.failed.size(), report.models.size(), catalog_report_text(report));
}

}  // namespace korvan::update
