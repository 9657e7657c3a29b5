#include "update/device_model.h"

#include "catalog/json_utils.h"
#include "catalog/version.h"
#include "update/component_row.h"

namespace korvan::update {

using nlohmann::json;

namespace {

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

// "<key>": "hw" of the record ("" when it has none).
std::string reported_revision(const json& record, const std::string& key) {
    if (record.is_object() && record.contains(key) && record[key].is_object() &&
        record[key].contains("hw"))
        return text(record[key]["hw"]);
    return {};
}

struct PackagePart {
    std::string key;
    std::string description;
    std::string version;  // what the package brings
};

// The components of an install description, one per key: the first entry
// that names a version.
std::vector<PackagePart> parts_of(const json& package) {
    std::vector<PackagePart> parts;
    if (!package.is_object() || !package.contains("components") ||
        !package["components"].is_object())
        return parts;
    for (const auto& [key, list] : package["components"].items()) {
        if (!list.is_array())
            continue;
        for (const json& entry : list)
            if (entry.is_object() && entry.contains("version")) {
                parts.push_back(
                    {key, text(entry.value("description", json(key))), text(entry["version"])});
                break;
            }
    }
    return parts;
}

// "A, B and C".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

DeviceIdentity device_identity(const json& record) {
    DeviceIdentity identity;
    if (!record.is_object() || !record.contains("connections") || !record["connections"].is_array())
        return identity;
    for (const json& c : record["connections"]) {
        if (!c.is_object() || !c.contains("params") || !c["params"].is_object())
            continue;
        const json& params = c["params"];
        if (identity.serial.empty() && params.contains("serial"))
            identity.serial = text(params["serial"]);
        if (identity.location.empty() && params.contains("location"))
            identity.location = text(params["location"]);
        if (identity.host.empty() && params.contains("hostname"))
            identity.host = text(params["hostname"]);
    }
    return identity;
}

DeviceModel device_model(const json& record, const json& package) {
    DeviceModel device;
    device.identity = device_identity(record);
    if (record.is_object())
        device.model = text(record.value("model", json("")));
    if (!package.is_null()) {
        for (const PackagePart& part : parts_of(package))
            device.components.push_back({part.key, part.description,
                                         reported_version(record, part.key),
                                         reported_revision(record, part.key)});
        return device;
    }
    if (!record.is_object())
        return device;
    // Without a package: every member that reports a version or revision.
    for (const auto& [key, value] : record.items())
        if (value.is_object() && (value.contains("fw") || value.contains("hw")))
            device.components.push_back(
                {key, key, reported_version(record, key), reported_revision(record, key)});
    return device;
}

DeviceVersion device_version(const json& record, const json& packages,
                             const std::string& reference) {
    DeviceVersion result;
    if (!packages.is_object() || packages.empty())
        return result;
    for (const std::string& version : json_utils::sorted_keys(packages)) {
        const auto parts = parts_of(packages[version]);
        bool all = !parts.empty();
        for (const PackagePart& part : parts) {
            const std::string installed = reported_version(record, part.key);
            all = all && !installed.empty() && version_compare(installed, part.version) == 0;
        }
        if (all) {
            result.kind = DeviceVersion::Kind::Package;
            result.version = version;
            return result;
        }
    }
    const std::string against =
        packages.contains(reference) ? reference : json_utils::sorted_keys(packages).front();
    std::vector<std::string> same, older, newer, silent;
    for (const PackagePart& part : parts_of(packages[against])) {
        const std::string installed = reported_version(record, part.key);
        if (installed.empty()) {
            silent.push_back(part.description);
            continue;
        }
        const std::string named = part.description + " " + installed;
        const int order = version_compare(installed, part.version);
        (order == 0 ? same : order < 0 ? older : newer).push_back(named);
    }
    if (same.empty() && older.empty() && newer.empty())
        return result;  // the device reports nothing: unknown, not mixed
    std::vector<std::string> sentences;
    if (!same.empty())
        sentences.push_back(listed(same));
    auto group = [&](const std::vector<std::string>& names, const char* one, const char* many) {
        if (!names.empty())
            sentences.push_back(listed(names) + (names.size() == 1 ? one : many));
    };
    group(older, " is older than the package", " are older than the package");
    group(newer, " is newer than the package", " are newer than the package");
    group(silent, " reports no version", " report no version");
    result.kind = DeviceVersion::Kind::Mixed;
    for (const std::string& sentence : sentences)
        result.text += (result.text.empty() ? "" : "; ") + sentence;
    return result;
}

std::string version_line(const DeviceVersion& version) {
    switch (version.kind) {
        case DeviceVersion::Kind::Unknown:
            return {};
        case DeviceVersion::Kind::Package:
            return version.version;
        case DeviceVersion::Kind::Mixed:
            return "mixed (" + version.text + ")";
    }
    return {};
}

}  // namespace korvan::update
