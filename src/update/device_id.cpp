#include "update/device_id.h"

#include <algorithm>
#include <cctype>

#include "catalog/json_utils.h"

namespace korvan::update {

using nlohmann::json;

namespace {

bool same_text(const std::string& a, const std::string& b) {
    // The sizes go first because this std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // toupper is undefined for a negative char, hence the casts.
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// `param` of every connection of `record` that has it.
std::vector<std::string> params_of(const json& record, const char* param) {
    std::vector<std::string> values;
    // contains comes before [], which must not be used on a const object for a key it lacks.
    if (!record.is_object() || !record.contains("connections") || !record["connections"].is_array())
        return values;
    for (const json& c : record["connections"])
        if (c.is_object() && c.contains("params") && c["params"].is_object() &&
            c["params"].contains(param))
            values.push_back(json_utils::to<std::string>(c["params"][param]));
    return values;
}

// "FT5KORV1A" is interface A of chip "FT5KORV1".
bool serial_names(const std::string& serial, const std::string& id) {
    if (same_text(serial, id))
        return true;
    if (serial.size() != id.size() + 1)
        return false;
    // With "FT5KORV1A" and "FT5KORV1" the sizes are 9 and 8 + 1, the letter is A and the first 8
    // characters agree. An ending E would be refused.
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(serial.back())));
    return letter >= 'A' && letter <= 'D' && same_text(serial.substr(0, id.size()), id);
}

bool names(const json& record, const std::string& id) {
    for (const std::string& location : params_of(record, "location"))
        if (same_text(location, id))
            return true;
    for (const std::string& serial : params_of(record, "serial"))
        if (serial_names(serial, id))
            return true;
    return false;
}

}  // namespace

std::vector<std::size_t> devices_named(const json& devices, const std::string& id) {
    std::vector<std::size_t> named;
    // An empty ID would otherwise equal an empty location and match a one-letter serial such as
    // "B".
    if (id.empty() || !devices.is_array())
        return named;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (names(devices[i], id))
            named.push_back(i);
    return named;
}

std::vector<std::string> device_ids(const json& record) {
    std::vector<std::string> ids = params_of(record, "location");
    for (const std::string& serial : params_of(record, "serial"))
        ids.push_back(serial);
    return ids;
}

std::vector<std::string> exclusive_ids(const json& record) {
    std::vector<std::string> ids;
    auto add = [&ids](std::string id) {
        std::transform(id.begin(), id.end(), id.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(std::move(id));
    };
    for (const std::string& id : device_ids(record))
        add(id);
    if (record.is_object() && record.contains("connections") && record["connections"].is_array())
        for (const json& c : record["connections"]) {
            if (!c.is_object() || !c.contains("params") || !c["params"].is_object() ||
                !c["params"].contains("hostname"))
                continue;
            const json& params = c["params"];
            const std::string host = json_utils::to<std::string>(params["hostname"]);
            if (host.empty() || host.front() == '$')
                continue;
            const std::string port =
                params.contains("port") ? json_utils::to<std::string>(params["port"]) : "";
            add("net:" + host + (port.empty() ? "" : ":" + port));
        }
    // A fixed order, so that two copies never take the same locks in turn
    // from opposite ends.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace korvan::update
