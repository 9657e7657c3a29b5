#include "catalog/repo.h"

#include <regex>
#include <set>

#include "catalog/document_trust.h"
#include "catalog/json_utils.h"
#include "transfer/curl_client.h"

using nlohmann::json;

namespace {

// Depth at which a device entry is expanded: every include below it.
constexpr int kDeviceDepth = 999;

const json& null_json() {
    static const json null;
    return null;
}

// The member `key` of `value`, or null when `value` is no object or lacks it.
const json& member(const json& value, const char* key) {
    if (!value.is_object())
        return null_json();
    const auto it = value.find(key);
    return it == value.end() ? null_json() : *it;
}

// Every revision a component reports: one value, each element of an array or
// object, none for null.
std::vector<const json*> revisions(const json& hw) {
    std::vector<const json*> values;
    if (hw.is_structured()) {
        for (const auto& element : hw)
            values.push_back(&element);
    } else if (!hw.is_null()) {
        values.push_back(&hw);
    }
    return values;
}

bool fits(const json& entry, const json& device) {
    const json& constraints = member(entry, "hw_constraint");
    if (!constraints.is_object())
        return true;
    for (const auto& [component, constraint] : constraints.items()) {
        if (!constraint.is_object())
            continue;
        const json& reported = member(device, component.c_str());
        if (!reported.is_object() || !reported.contains("hw"))
            continue;
        for (const json* revision : revisions(reported["hw"])) {
            // The revision is converted before the bound, so a bad revision is what gets reported.
            if (constraint.contains("min")) {
                const int value = json_utils::to<int>(*revision);
                if (value < json_utils::to<int>(constraint["min"]))
                    return false;
            }
            if (constraint.contains("max")) {
                const int value = json_utils::to<int>(*revision);
                if (value > json_utils::to<int>(constraint["max"]))
                    return false;
            }
            if (constraint.contains("match") && *revision != constraint["match"])
                return false;
        }
    }
    return true;
}

// Removes the entries of one component list that do not fit; true when the
// list is left empty.
bool filter_list(json& list, const json& device) {
    if (list.is_null())
        return true;
    if (!list.is_structured())
        return false;  // a single non-object entry fits
    for (auto it = list.begin(); it != list.end();) {
        if (fits(*it, device))
            ++it;
        else
            it = list.erase(it);
    }
    return list.empty();
}

}  // namespace

void Repo::load(std::shared_ptr<CurlClient> client, const json& catalog, int depth, bool local_only,
                std::shared_ptr<catalog_trust::DocumentTrust> trust) {
    m_client = std::move(client);
    m_local_only = local_only;
    m_depth = depth;
    m_trust = std::move(trust);
    m_failures.clear();
    m_origins.clear();
    m_catalog = json_utils::resolve_includes(this->client(), catalog, "", depth, local_only,
                                             m_trust.get(), &m_failures, &m_origins);
}

CurlClient& Repo::client() {
    // A Repo filled through operator() without load() still needs a client to
    // resolve what it holds.
    if (!m_client)
        m_client = std::make_shared<CurlClient>();
    return *m_client;
}

void Repo::resolve_depth(int depth) {
    if (m_depth >= depth)
        return;
    m_catalog = json_utils::resolve_includes(client(), m_catalog, "", depth, m_local_only,
                                             m_trust.get(), &m_failures, &m_origins);
    m_depth = depth;
}

json& Repo::device_catalog() {
    resolve_depth(2);
    return m_catalog["devices"];
}

json& Repo::expand_device(const std::string& model) {
    json& entry = m_catalog["devices"][model];
    entry = json_utils::resolve_includes(client(), entry, "", kDeviceDepth, m_local_only,
                                         m_trust.get(), &m_failures, &m_origins);
    return entry;
}

std::vector<std::string> Repo::constraint_keys(const std::string& model) {
    const json& entry = expand_device(model);
    std::set<std::string> keys;
    for (const auto& package : member(entry, "firmware")) {
        // A package without "components" offers nothing to constrain.
        for (const auto& list : member(package, "components")) {
            for (const auto& file : list) {
                const json& constraints = member(file, "hw_constraint");
                if (!constraints.is_object())
                    continue;
                for (const auto& constraint : constraints.items())
                    keys.insert(constraint.key());
            }
        }
    }
    return {keys.begin(), keys.end()};
}

std::string Repo::model_from_id(const std::string& id) {
    resolve_depth(2);
    for (const auto& [model, entry] : member(m_catalog, "devices").items()) {
        for (const auto& connection : member(entry, "connections")) {
            if (member(connection, "id") != json("net-discovery"))
                continue;
            const json& pattern = member(member(member(connection, "params"), "TXT"), "model");
            // Type error 302 when the pattern is missing or not a text.
            const std::regex expression(pattern.get<std::string>(), std::regex::ECMAScript);
            if (std::regex_match(id, expression))
                return model;
        }
    }
    return {};
}

json Repo::GetMatchingFirmwarePackages(const json& device) {
    const json& model = member(device, "model");
    if (model == json(""))
        return nullptr;
    const json& entry = expand_device(model.get<std::string>());
    json packages = member(entry, "firmware");
    for (auto package = packages.begin(); package != packages.end();) {
        // operator[] raises type error 305 for a package that is no object.
        json& components = (*package)["components"];
        if (components.is_structured()) {
            for (auto list = components.begin(); list != components.end();) {
                if (filter_list(*list, device))
                    list = components.erase(list);
                else
                    ++list;
            }
        }
        if (components.is_null() || (components.is_structured() && components.empty()))
            package = packages.erase(package);
        else
            ++package;
    }
    return packages;
}
