#include "update/module_pairing.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "catalog/json_utils.h"
#include "update/device_id.h"

namespace korvan::update {

namespace {

using nlohmann::json;

// A rack lists a few dozen devices; anything near this is no rack file.
constexpr std::uintmax_t kRackFileLimit = 1024 * 1024;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

std::string module_host(const json& record) {
    if (!record.is_object() || !record.contains("connections") || !record["connections"].is_array())
        return {};
    for (const json& c : record["connections"])
        if (c.is_object() && c.contains("params") && c["params"].is_object() &&
            c["params"].contains("hostname") && c["params"]["hostname"].is_string())
            return c["params"]["hostname"].get<std::string>();
    return {};
}

namespace {

bool names_variable(const json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        return text.find("$HOSTNAME") != std::string::npos || text.find("$IP") != std::string::npos;
    }
    if (value.is_structured())
        for (const json& member : value)
            if (names_variable(member))
                return true;
    return false;
}

}  // namespace

std::string module_host_key(const std::string& host) {
    std::string key = lower(host);
    while (!key.empty() && key.back() == '.')
        key.pop_back();
    if (!key.empty() && key.find('.') == std::string::npos)
        key += ".local";
    return key;
}

std::vector<ModulePair> parse_rack_file(const std::string& text, const std::string& name) {
    const json document = json::parse(text, nullptr, false, true);
    if (document.is_discarded())
        throw RackFileError(name + ": not a JSON document");
    if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array())
        throw RackFileError(name + ": expected an object with a \"devices\" list");
    std::vector<ModulePair> pairs;
    std::set<std::string> serials;
    std::set<std::string> hosts;
    const json& devices = document["devices"];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const json& entry = devices[i];
        const std::string where = name + ": device " + std::to_string(i + 1);
        if (!entry.is_object())
            throw RackFileError(where + " is not an object");
        for (const char* member : {"serial", "module"})
            if (!entry.contains(member) || !entry[member].is_string() ||
                entry[member].get<std::string>().empty())
                throw RackFileError(where + ": \"" + member + "\" must be a non-empty text");
        for (const auto& [member, value] : entry.items())
            if (member != "serial" && member != "module")
                throw RackFileError(where + ": unknown member \"" + member + "\"");
        ModulePair pair{entry["serial"].get<std::string>(), entry["module"].get<std::string>()};
        if (!serials.insert(upper(pair.serial)).second)
            throw RackFileError(where + ": serial " + pair.serial + " is named twice");
        if (!hosts.insert(module_host_key(pair.host)).second)
            throw RackFileError(where + ": module " + pair.host + " is named twice");
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::vector<ModulePair> read_rack_file(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error)
        throw RackFileError(file.string() + ": " + error.message());
    if (size > kRackFileLimit)
        throw RackFileError(file.string() + ": too large for a rack file");
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof())
        throw RackFileError(file.string() + ": cannot be read");
    return parse_rack_file(text, file.string());
}

bool module_only(const json& record) {
    return pairing_of(record) == "none";
}

bool module_elsewhere(const json& record) {
    return pairing_of(record) == "elsewhere";
}

std::string pairing_of(const json& record) {
    if (record.is_object() && record.contains(kModuleMember) && record[kModuleMember].is_object() &&
        record[kModuleMember].contains("pairing") && record[kModuleMember]["pairing"].is_string())
        return record[kModuleMember]["pairing"].get<std::string>();
    return {};
}

std::string paired_host(const json& record) {
    if (record.is_object() && record.contains(kModuleMember) && record[kModuleMember].is_object() &&
        record[kModuleMember].contains("host") && record[kModuleMember]["host"].is_string())
        return record[kModuleMember]["host"].get<std::string>();
    return {};
}

bool module_connection(const json& connection) {
    if (!connection.is_object())
        return false;
    if (connection.value("id", json()) == json("net-discovery"))
        return true;
    return connection.contains("params") && names_variable(connection["params"]);
}

std::vector<PairingNote> pair_modules(json& usb, const json& modules,
                                      const std::vector<ModulePair>& rack,
                                      const std::vector<ModulePair>& remembered) {
    std::vector<PairingNote> notes;
    std::vector<bool> taken(modules.size(), false);
    std::vector<bool> has_module(usb.size(), false);
    auto join = [&](std::size_t device, std::size_t module, const char* how) {
        json& record = usb[device];
        const std::string host = module_host(modules[module]);
        for (const json& connection : modules[module]["connections"])
            record["connections"].push_back(connection);
        record[kModuleMember] = {{"pairing", how}, {"host", host}};
        taken[module] = true;
        has_module[device] = true;
        SPDLOG_INFO("module {} belongs to the USB device {} ({})", host,
                    device_ids(record).empty() ? std::string("?") : device_ids(record).back(), how);
    };
    auto module_named = [&](const std::string& host) -> std::optional<std::size_t> {
        for (std::size_t m = 0; m < modules.size(); ++m)
            if (module_host_key(module_host(modules[m])) == module_host_key(host))
                return m;
        return std::nullopt;
    };
    auto device_named = [&](const std::string& serial) -> std::optional<std::size_t> {
        const std::vector<std::size_t> named = devices_named(usb, serial);
        if (named.size() == 1)
            return named.front();
        return std::nullopt;
    };
    // The user's word, then what an earlier update confirmed.
    for (const ModulePair& pair : rack) {
        const auto device = device_named(pair.serial);
        const auto module = module_named(pair.host);
        if (!device)
            notes.push_back({PairingNote::Kind::UnknownSerial, pair.serial});
        if (!module)
            notes.push_back({PairingNote::Kind::UnknownHost, pair.host});
        if (device && module && !taken[*module] && !has_module[*device])
            join(*device, *module, "rack");
    }
    for (const ModulePair& pair : remembered) {
        const auto device = device_named(pair.serial);
        const auto module = module_named(pair.host);
        if (device && module && !taken[*module] && !has_module[*device])
            join(*device, *module, "journal");
    }
    // The only USB device and the only module found of a model belong
    // together. Not what is left of a model once some were paired: a module
    // whose device is not connected by USB would be taken for another's.
    for (std::size_t m = 0; m < modules.size(); ++m) {
        if (taken[m])
            continue;
        const json model = modules[m].value("model", json());
        std::optional<std::size_t> owner;
        int devices = 0;
        for (std::size_t d = 0; d < usb.size(); ++d)
            if (usb[d].value("model", json()) == model) {
                owner = d;
                ++devices;
            }
        int same = 0;
        for (const json& module : modules)
            if (module.value("model", json()) == model)
                ++same;
        if (devices == 1 && same == 1 && !has_module[*owner])
            join(*owner, m, "only");
    }
    // Every other module is a device of its own; the USB devices of its
    // model without a module leave the module's connections to it.
    std::set<json> models_alone;
    for (std::size_t m = 0; m < modules.size(); ++m) {
        if (taken[m])
            continue;
        json record = modules[m];
        const std::string host = module_host(record);
        record[kModuleMember] = {{"pairing", "none"}, {"host", host}};
        models_alone.insert(record.value("model", json()));
        notes.push_back({PairingNote::Kind::OwnDevice, host});
        SPDLOG_INFO("module {}: its USB device is not known; it is a device of its own", host);
        usb.push_back(std::move(record));
    }
    for (std::size_t d = 0; d < has_module.size(); ++d)
        if (!has_module[d] && models_alone.count(usb[d].value("model", json())) > 0)
            usb[d][kModuleMember] = {{"pairing", "elsewhere"}};
    return notes;
}

}  // namespace korvan::update
