#include "update/catalog_report.h"

#include <spdlog/spdlog.h>

#include "catalog/document_trust.h"
#include "catalog/repo.h"
#include "discovery/discovery.h"
#include "flash/family_registry.h"
#include "util/translatable.h"

namespace korvan::update {

namespace {

using nlohmann::json;

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The model's connection of `id`, or null.
const json* model_connection(const json& model, const std::string& id) {
    const auto connections = model.find("connections");
    if (connections == model.end() || !connections->is_array())
        return nullptr;
    for (const json& connection : *connections)
        if (connection.is_object() && connection.value("id", json()) == json(id))
            return &connection;
    return nullptr;
}

// Why the entry cannot be updated; empty when it can (or when what it lacks
// is found only at the run, such as a missing method).
std::string entry_problem(const json& model, const json& entry) {
    const auto& registry = korvan::flash::family_registry();
    const json method = entry.value("method", json());
    const korvan::flash::DeviceFamily* family = nullptr;
    if (!method.is_null()) {
        family = method.is_string() ? registry.for_method(method.get<std::string>()) : nullptr;
        if (!family)
            return "no device family programs method \"" + text_of(method) + "\"";
    }
    const json connection = entry.value("connection", json());
    if (connection.is_null())
        return {};
    const std::string id = text_of(connection);
    if (!connection.is_string() ||
        (!registry.for_connection(id) && !discovery::checked_by_discovery(id)))
        return "no device family checks connection \"" + id + "\"";
    if (family) {
        const json* given = model_connection(model, id);
        try {
            family->check_parameters(method.get<std::string>(), given ? *given : json{{"id", id}},
                                     false);
        } catch (const korvan::flash::ParameterError& e) {
            return e.what();
        }
    }
    return {};
}

}  // namespace

std::vector<UnusableComponent> unusable_components(
    const json& catalog, const std::function<std::string(const std::string&)>& document_of) {
    std::vector<UnusableComponent> found;
    if (!catalog.is_object() || !catalog.contains("devices") || !catalog["devices"].is_object())
        return found;
    for (const auto& [model, entry] : catalog["devices"].items()) {
        if (!entry.is_object() || !entry.contains("firmware") || !entry["firmware"].is_object())
            continue;
        for (const auto& [version, package] : entry["firmware"].items()) {
            if (!package.is_object() || !package.contains("components") ||
                !package["components"].is_object())
                continue;
            for (const auto& [key, list] : package["components"].items()) {
                if (!list.is_array())
                    continue;
                for (const json& component : list) {
                    if (!component.is_object())
                        continue;
                    std::string reason = entry_problem(entry, component);
                    if (reason.empty())
                        continue;
                    found.push_back({document_of ? document_of(model) : std::string(), model,
                                     version, key, std::move(reason)});
                    break;  // one line per component
                }
            }
        }
    }
    return found;
}

std::string unusable_text(const UnusableComponent& component) {
    return (component.document.empty() ? std::string("catalog") : component.document) +
           ": model \"" + component.model + "\", package " + component.package + ", component \"" +
           component.component + "\" cannot be updated: " + component.reason;
}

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
    report.unusable = unusable_components(
        catalog, [&repo](const std::string& model) { return repo.document_of(model); });
    return report;
}

const char* catalog_report_summary(const CatalogReport& report) {
    if (!report.usable())
        return N_(
            "The catalog lists components that cannot be updated, so no device is updated "
            "with it until it is corrected.");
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
    for (const auto& component : report.unusable)
        text += "catalog error: " + unusable_text(component) + "\n";
    text += catalog_report_summary(report);
    return text;
}

void log_catalog_report(const CatalogReport& report) {
    if (report.complete() && report.models_left())
        SPDLOG_INFO("catalog loaded with {} device model(s)", report.models.size());
    else
        SPDLOG_WARN(
            "catalog loaded with {} document(s) left out, {} component(s) that cannot be "
            "updated and {} device model(s):\n{}",
            report.failed.size(), report.unusable.size(), report.models.size(),
            catalog_report_text(report));
}

}  // namespace korvan::update
