#include "update/component_row.h"

#include <utility>

#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "catalog/version.h"
#include "discovery/discovery.h"
#include "flash/family_registry.h"
#include "transfer/download.h"
#include "transfer/url.h"

namespace korvan::update {

using nlohmann::json;

namespace {

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

}  // namespace

// The family that programs component `key` of the record's install
// description (its first entry's method); null when there is none.
const korvan::flash::DeviceFamily* family_of(const json& record, const std::string& key) {
    if (!record.is_object() || !record.contains("install"))
        return nullptr;
    const json& install = record["install"];
    if (!install.is_object() || !install.contains("components") ||
        !install["components"].is_object() || !install["components"].contains(key))
        return nullptr;
    const json& entries = install["components"][key];
    if (!entries.is_array() || entries.empty() || !entries[0].is_object())
        return nullptr;
    const json method = entries[0].value("method", json());
    return method.is_string() ? korvan::flash::family_registry().for_method(method) : nullptr;
}

std::string reported_version(const json& record, const std::string& key) {
    if (const auto* family = family_of(record, key))
        return family->installed(record, key).version;
    if (record.is_object() && record.contains(key) && record[key].is_object() &&
        record[key].contains("fw"))
        return text(record[key]["fw"]);
    return {};
}

bool already_installed(const ComponentRow& row) {
    // An unknown installed version never counts as installed, so left_behind lists such a row when
    // it is not selected.
    return !row.current.empty() && version_compare(row.current, row.version) == 0;
}

std::vector<std::string> left_behind(const std::vector<ComponentRow>& rows) {
    std::vector<std::string> missing;
    for (const ComponentRow& row : rows)
        if (!row.selected && !already_installed(row) && row.connection != "elsewhere")
            missing.push_back(row.description);
    return missing;
}

std::vector<std::string> left_behind_keys(const std::vector<ComponentRow>& rows) {
    std::vector<std::string> keys;
    for (const ComponentRow& row : rows)
        if (!row.selected && !already_installed(row) && row.connection != "elsewhere")
            keys.push_back(row.key);
    return keys;
}

std::vector<ComponentRow> component_rows(const json& device) {
    std::vector<ComponentRow> rows;
    if (!device.is_object() || !device.contains("install"))
        return rows;
    const json& install = device["install"];
    if (!install.is_object() || !install.contains("components") ||
        !install["components"].is_object())
        return rows;
    const bool has_connections = device.contains("connections");
    for (const auto& [key, list] : install["components"].items()) {
        for (const json& entry : list) {
            // The download walks every entry: one it cannot read is an error
            // here already, not a row that silently shifts the others.
            if (!entry.is_object())
                (void)entry["file"];
            ComponentRow row;
            row.key = key;
            row.description =
                text(korvan::catalog::text_in_user_language(entry.value("description", json())));
            row.url = text(entry.value("file", json()));
            row.file = filename_from_url(row.url);
            row.digests = digest_names(entry);
            // Only where the last download took the entry: one it left out
            // may keep what an earlier download said of it.
            const bool taken = entry.contains("update") && entry["update"].is_boolean() &&
                               entry["update"].get<bool>();
            if (taken && entry.contains("verified") && entry["verified"].is_string())
                row.verified = entry["verified"].get<std::string>();
            row.current = reported_version(device, key);
            row.version = text(entry.value("version", json()));
            if (entry.contains("connection") && entry["connection"].is_string())
                row.connection_id = entry["connection"].get<std::string>();
            if (entry.contains("connection") && has_connections)
                row.connection = connection_status(device["connections"], entry["connection"]);
            // A component another device of the run updates is left to it.
            row.selected = row.connection != "ignored" && row.connection != "elsewhere";
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace korvan::update
