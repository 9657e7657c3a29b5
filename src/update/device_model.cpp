#include "update/device_model.h"

#include <fmt/format.h>

#include <functional>

#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"
#include "catalog/version.h"
#include "discovery/discovery.h"
#include "host/user_language.h"
#include "update/component_row.h"
#include "util/translatable.h"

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
    std::string description;  // in English
    std::string version;      // what the package brings
    std::string shown;        // the description in the user's language
    std::string connection;   // the connection it is programmed through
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
                const json description = entry.value("description", json(key));
                parts.push_back({key, text(catalog::text_in_language(description, {})),
                                 text(entry["version"]),
                                 text(catalog::text_in_user_language(description)),
                                 text(entry.value("connection", json("")))});
                break;
            }
    }
    return parts;
}

// "A, B and C", with `and_` between the last two.
std::string listed(const std::vector<std::string>& items, const std::string& and_) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += i + 1 == items.size() ? and_ : ", ";
        out += items[i];
    }
    return out;
}

// The components a mixed device's text names, grouped by how they differ.
struct Groups {
    std::vector<std::string> same, older, newer, silent;
};

// The text of `g`; `word` gives each sentence in the text's language.
std::string mixed_text(const Groups& g, const std::string& and_,
                       const std::function<std::string(const char*)>& word) {
    std::vector<std::string> sentences;
    if (!g.same.empty())
        sentences.push_back(listed(g.same, and_));
    auto group = [&](const std::vector<std::string>& names, const char* one, const char* many) {
        if (!names.empty())
            sentences.push_back(fmt::format(fmt::runtime(word(names.size() == 1 ? one : many)),
                                            listed(names, and_)));
    };
    group(g.older, N_("{} is older than the package"), N_("{} are older than the package"));
    group(g.newer, N_("{} is newer than the package"), N_("{} are newer than the package"));
    group(g.silent, N_("{} reports no version"), N_("{} report no version"));
    std::string text;
    for (const std::string& sentence : sentences)
        text += (text.empty() ? "" : "; ") + sentence;
    return text;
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
    // What another device of the run reaches (a module on its own, or the
    // USB device beside it) is that device's version, not this one's.
    const auto parts_of = [&record](const json& package) {
        std::vector<PackagePart> own;
        for (PackagePart& part : ::korvan::update::parts_of(package))
            if (part.connection.empty() || connection_status(record.value("connections", json()),
                                                             json(part.connection)) != "elsewhere")
                own.push_back(std::move(part));
        return own;
    };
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
    Groups english, shown;
    for (const PackagePart& part : parts_of(packages[against])) {
        const std::string installed = reported_version(record, part.key);
        if (installed.empty()) {
            english.silent.push_back(part.description);
            shown.silent.push_back(part.shown);
            continue;
        }
        const int order = version_compare(installed, part.version);
        auto member = [order](Groups& g) -> std::vector<std::string>& {
            return order == 0 ? g.same : order < 0 ? g.older : g.newer;
        };
        member(english).push_back(part.description + " " + installed);
        member(shown).push_back(part.shown + " " + installed);
    }
    if (english.same.empty() && english.older.empty() && english.newer.empty())
        return result;  // the device reports nothing: unknown, not mixed
    result.kind = DeviceVersion::Kind::Mixed;
    result.text = mixed_text(english, " and ", [](const char* s) { return std::string(s); });
    // A translation whose placeholder does not fit keeps the English sentence.
    result.local = mixed_text(shown, host::translate(" and "), [](const char* s) {
        const std::string local = host::translate(s);
        return local.find("{}") != std::string::npos ? local : std::string(s);
    });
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
