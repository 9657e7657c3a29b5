#include "discovery/discovery.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include "catalog/id_fix.h"
#include "catalog/repo.h"
#include "catalog/text_in_language.h"
#include "discovery/korvan_ftdi_device.h"
#include "discovery/mdns_device_finder.h"
#include "flash/family_registry.h"

namespace discovery {

namespace {

// A member of the connection's "params", or `fallback` when it is not there.
json param(const json& connection, const char* key, const json& fallback) {
    // Each level is tested before it is read, because operator[] on a const json must not be given
    // a key that is absent.
    if (connection.is_object() && connection.contains("params")) {
        const json& params = connection["params"];
        // Only an absent key gives the fallback; a member that holds null is returned as null.
        if (params.is_object() && params.contains(key))
            return params[key];
    }
    return fallback;
}

// A member that holds null counts as present, which tells it apart from an absent one where param
// with a null fallback could not.
bool has_param(const json& connection, const char* key) {
    return connection.is_object() && connection.contains("params") &&
           connection["params"].is_object() && connection["params"].contains(key);
}

// The mDNS search as read from a connection's "params". probe_network and connection_check both
// build it with net_query, so a later check searches by the same rules as the discovery did.
struct NetQuery {
    std::string service;
    // Keyed by TXT name, or by position when the catalog gives a list.
    MdnsDeviceFinder::TxtFilter filter;
    int timeout_ms = 0;
    int max_timeout_ms = 0;
};

NetQuery net_query(const json& connection) {
    NetQuery query;
    query.service =
        json_utils::to<std::string>(param(connection, "SRV", "_netaudio-cmc._udp.local"));
    // The default filter applies only when "TXT" is absent. An empty object, or a value that is
    // neither object nor array, leaves the filter empty.
    const json txt = param(connection, "TXT", json{{"mf", "Korvan"}});
    if (txt.is_object()) {
        for (const auto& [key, value] : txt.items())
            query.filter[key] = json_utils::to<std::string>(value);
    } else if (txt.is_array()) {
        // A list such as ["a", "b"] becomes the filter {"0": "a", "1": "b"}.
        for (std::size_t i = 0; i < txt.size(); ++i)
            query.filter[std::to_string(i)] = json_utils::to<std::string>(txt[i]);
    }
    query.timeout_ms = json_utils::to<int>(param(connection, "timeout", "2000"));
    // Without its own "max_timeout" the limit equals the timeout, so a connection that gives
    // neither gets 2000 for both.
    query.max_timeout_ms = has_param(connection, "max_timeout")
                               ? json_utils::to<int>(param(connection, "max_timeout", nullptr))
                               : query.timeout_ms;
    return query;
}

}  // namespace

namespace {

bool is_ipv4(const std::string& address) {
    return address.find(':') == std::string::npos;
}

std::string lower_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.ends_with('.'))
        name += '.';
    return name;
}

}  // namespace

json probe_network_devices(const json& method, Repo& repo) {
    const NetQuery query = net_query(method);
    const auto entries = MdnsDeviceFinder::query(query.service, query.filter, query.timeout_ms,
                                                 query.max_timeout_ms);
    // One device answers once per socket it hears the question on: the same
    // host at the same address, or at an IPv6 address beside its IPv4 one.
    // The module is reached over IPv4, so that answer is kept.
    std::vector<const MdnsDeviceFinder::MdnsEntry*> kept;
    for (const auto& entry : entries) {
        bool same_device = false;
        for (auto& other : kept) {
            if (lower_name(other->hostname) != lower_name(entry.hostname))
                continue;
            if (other->ip == entry.ip) {
                same_device = true;
            } else if (is_ipv4(other->ip) != is_ipv4(entry.ip)) {
                same_device = true;
                if (is_ipv4(entry.ip))
                    other = &entry;
            }
        }
        if (!same_device)
            kept.push_back(&entry);
    }
    json devices = json::array();
    for (const auto* entry : kept) {
        json connection = method;
        connection["status"] = "ok";
        connection["params"]["ip"] = entry->ip;
        connection["params"]["hostname"] = entry->hostname;
        const auto model_id = entry->txt.find("model");
        const std::string model =
            repo.model_from_id(model_id == entry->txt.end() ? std::string() : model_id->second);
        SPDLOG_INFO("network device {} at {}, model \"{}\"", entry->hostname, entry->ip, model);
        devices.push_back(json{{"model", model}, {"connections", json::array({connection})}});
    }
    return devices;
}

// Lists the two interfaces separately and joins them by position: entry k of both lists is taken
// as one device. This relies on both listings naming the devices in the same order.
json probe_uart_devices(const json& method) {
    const int vid = json_utils::to<int>(param(method, "vid", "0x0403"));
    const int pid = json_utils::to<int>(param(method, "pid", "0x6010"));
    const auto a = KorvanFtdiDevice::find_interfaces(vid, pid, INTERFACE_A);
    const auto b = KorvanFtdiDevice::find_interfaces(vid, pid, INTERFACE_B);
    json result = json::array();
    const int timeout = json_utils::to<int>(param(method, "timeout", "1000"));
    for (std::size_t k = 0; k < a.size(); ++k) {
        // A device whose identification cannot be read in any way is still
        // kept, under the record of an unidentified device, so that the user
        // is told about it and can retry instead of losing it.
        json record = KorvanFtdiDevice::unknown_id();
        // Stays null unless the command interface could not be opened; add_connection reads null
        // as no problem.
        json access;
        try {
            // The device lives only inside this block, so its interface is closed again, on
            // success or failure, before interface B is tried.
            KorvanFtdiDevice device(vid, pid, INTERFACE_A, a[k].location);
            device.m_timeout = timeout;
            const json answer = device.read_id();
            if (!answer.is_object() || !answer.contains("id"))
                throw std::runtime_error("Device answer has no \"id\"");
            record = id_fix(answer["id"]);
            // probe_uart reads "model" as a string and would throw on another type, so a record
            // without such text must not get past this point.
            if (!record.is_object() || !record.contains("model") || !record["model"].is_string())
                throw std::runtime_error("Device identification has no \"model\" text");
        } catch (const KorvanFtdiDevice::TimeoutError&) {
            // A timeout is passed over without a message, unlike the failures handled below.
            record = KorvanFtdiDevice::unknown_id();
        } catch (const korvan::ftdi::AccessError& e) {
            // Not a device without identification: one the user can reach
            // once the reason is gone, and is told so.
            std::cout << e.what() << std::endl;
            record = KorvanFtdiDevice::unknown_id();
            access = access_entry(e);
            // The problem is stored on the record as well as on its "uart-cli" connection, and
            // access_problem looks at the record first.
            record["access"] = access;
        } catch (const std::exception& e) {
            SPDLOG_WARN("the device's identification is unusable: {}", e.what());
            // The record may already hold the unusable answer, so it is replaced as a whole.
            record = KorvanFtdiDevice::unknown_id();
        }

        // Each interface becomes a connection built from the autoconnect method.
        auto add_connection = [&](const char* id, const char* interface,
                                  const KorvanFtdiDevice::ListedInterface& listed,
                                  const json& problem) {
            // Starting from a copy of the method keeps its "vid", "pid" and other params, which
            // the connection checks read again later. The "id" has to be replaced, since the
            // method's own is "uart-*".
            json connection = method;
            connection["id"] = id;
            // The status speaks of access only: a device that opened but did not answer in time
            // still gets "ok" here.
            connection["status"] = problem.is_null() ? "ok" : "failed";
            connection["params"]["interface"] = interface;
            connection["params"]["location"] = listed.location;
            // What the user may name the device by, beside its location.
            if (!listed.serial.empty())
                connection["params"]["serial"] = listed.serial;
            if (!problem.is_null())
                connection["access"] = problem;
            // For a record without "connections" this creates a null member, which push_back turns
            // into an array.
            record["connections"].push_back(std::move(connection));
        };
        add_connection("uart-cli", "1", a[k], access);
        // The list for B can be the shorter one; the record then has the command connection alone.
        if (k < b.size()) {
            // The FPGA's interface is only opened and closed: that it can be
            // is what the update will need of it.
            const auto fault = KorvanFtdiDevice::access(vid, pid, INTERFACE_B, b[k].location);
            json problem;
            if (fault == korvan::ftdi::AccessFault::busy ||
                fault == korvan::ftdi::AccessFault::no_permission) {
                const korvan::ftdi::AccessError error(fault, 'B');
                std::cout << error.what() << std::endl;
                problem = access_entry(error);
            }
            add_connection("uart-fpgaflash", "2", b[k], problem);
        }
        result.push_back(std::move(record));
    }
    return result;
}

namespace {

// Reduces the device list to one record per model. Of two devices with the same model the later
// one stays, and all unidentified devices share the empty key.
json probe_uart(const json& method) {
    json result = json::object();
    for (json& record : probe_uart_devices(method)) {
        // The model is copied out first, because the next line moves the record away.
        const std::string model = record["model"].get<std::string>();
        result[model] = std::move(record);
    }
    // Null rather than an empty object tells discover_all that there is nothing to merge.
    return result.empty() ? json(nullptr) : result;
}

json probe_network(const json& method, Repo& repo) {
    json result = json::object();
    // One device of a model answers for one record; two or more different
    // devices of the same model stay side by side in it, each with its own
    // connection, so that choosing the record finds them ambiguous and the
    // user is asked rather than the last answer taken.
    for (json& record : probe_network_devices(method, repo)) {
        const std::string model = record["model"].get<std::string>();
        if (result.contains(model))
            json_utils::merge_extend(result[model], record);
        else
            result[model] = std::move(record);
    }
    return result.empty() ? json(nullptr) : result;
}

}  // namespace

json probe_for_devices(const json& method, Repo& repo) {
    const json& id = method.at("id");
    // The id is compared as plain text: "uart-*" is a literal name here, not a pattern.
    if (id == json("uart-*"))
        return probe_uart(method);
    if (id == json("net-discovery"))
        return probe_network(method, repo);
    return nullptr;
}

json access_entry(const korvan::ftdi::AccessError& error) {
    // The letter is wrapped in a string because json would store a bare char as a number.
    return {{"fault", korvan::ftdi::fault_name(error.fault())},
            {"interface", std::string(1, error.interface_letter())},
            {"message", error.what()}};
}

json access_problem(const json& record) {
    if (!record.is_object())
        return nullptr;
    if (record.contains("access") && record["access"].is_object())
        return record["access"];
    if (record.contains("connections") && record["connections"].is_array())
        for (const json& connection : record["connections"])
            if (connection.is_object() && connection.contains("access") &&
                connection["access"].is_object())
                return connection["access"];
    return nullptr;
}

json discover_all(const json& autoconnect, const std::function<json(const json& method)>& run) {
    json result = json::object();
    // A catalog without a usable list counts as nothing found, not as an error.
    if (!autoconnect.is_array())
        return result;
    for (const auto& method : autoconnect) {
        const json found = run(method);
        if (!found.is_null())
            json_utils::merge_extend(result, found);
    }
    return result;
}

std::string hint_text(const json& hint) {
    return json_utils::to<std::string>(korvan::catalog::text_in_user_language(hint));
}

bool take_variables(const json& record, json_utils::Variables& variables) {
    variables.erase("$HOSTNAME");
    variables.erase("$IP");
    std::map<std::string, int> count;
    if (!record.is_object() || !record.contains("connections"))
        return false;
    bool duplicate = false;
    std::set<std::string> addresses;
    for (const auto& connection : record["connections"]) {
        if (!connection.is_object())
            continue;
        const std::string id = connection.contains("id") ? connection["id"].dump() : "null";
        if (++count[id] > 1)
            duplicate = true;
        std::string ip;
        if (has_param(connection, "ip")) {
            ip = json_utils::to<std::string>(connection["params"]["ip"]);
            variables["$IP"] = ip;
            addresses.insert(ip);
        }
        if (has_param(connection, "hostname")) {
            const std::string host = json_utils::to<std::string>(connection["params"]["hostname"]);
            // An mDNS name resolves to the address its own answer announced
            // and came from, never through the ordinary resolver.
            variables["$HOSTNAME"] = is_local_name(host) && !ip.empty() ? ip : host;
        }
    }
    if (addresses.size() > 1) {
        // Several devices answered for this record: none of them is the one
        // to talk to until the user has chosen.
        variables.erase("$HOSTNAME");
        variables.erase("$IP");
        duplicate = true;
    }
    return duplicate;
}

json required_connections(Repo& repo, const json& record) {
    json required = json::array();
    const json& devices = repo.device_catalog();
    const json& model = record.at("model");
    if (model.is_string() && devices.is_object() && devices.contains(model.get<std::string>())) {
        const json& entry = devices[model.get<std::string>()];
        if (entry.is_object() && entry.contains("connections") && entry["connections"].is_array())
            required = entry["connections"];
    }
    if (!record.contains("connections"))
        return required;
    auto update = [](json& wanted, const json& found) {
        for (const auto& [key, value] : found.items()) {
            if (key == "params" && value.is_object() && wanted.contains("params") &&
                wanted["params"].is_object()) {
                for (const auto& [name, setting] : value.items())
                    wanted["params"][name] = setting;
            } else {
                wanted[key] = value;
            }
        }
    };
    json merged = json::array();
    for (const auto& wanted : required) {
        if (!wanted.is_object() || !wanted.contains("id")) {
            merged.push_back(wanted);
            continue;
        }
        // Two devices that answered for one record stay two candidates, each
        // with its own address, rather than the later one taking the earlier
        // one's place; connections of the "id" without an address merge into
        // one entry as they always did.
        std::vector<json> candidates;
        auto address_of = [](const json& connection) {
            return connection.contains("params") && connection["params"].is_object() &&
                           connection["params"].contains("ip")
                       ? connection["params"]["ip"]
                       : json();
        };
        for (const auto& found : record["connections"]) {
            if (!found.is_object() || !found.contains("id") || found["id"] != wanted["id"])
                continue;
            const json address = address_of(found);
            const bool another_device = !candidates.empty() && !address.is_null() &&
                                        !address_of(candidates.back()).is_null() &&
                                        address_of(candidates.back()) != address;
            if (candidates.empty() || another_device)
                candidates.push_back(wanted);
            update(candidates.back(), found);
        }
        if (candidates.empty())
            merged.push_back(wanted);
        for (auto& candidate : candidates)
            merged.push_back(std::move(candidate));
    }
    return merged;
}

std::string check_required(
    json& required, const json_utils::Variables& variables,
    const std::function<bool(const json& connection, const std::string& description)>& check) {
    std::string missing;
    for (auto& entry : required) {
        if (!entry.is_object())
            continue;
        const json status = entry.contains("status") ? entry["status"] : json("unknown");
        // "elsewhere": another device of the run reaches it.
        if (status == json("ok") || status == json("elsewhere"))
            continue;
        const std::string description =
            json_utils::to<std::string>(korvan::catalog::text_in_user_language(
                entry.contains("description") ? entry["description"] : json()));
        const bool ok = check(json_utils::fill_variables(entry, variables), description);
        entry["status"] = ok ? "ok" : "failed";
        if (ok)
            entry.erase("access");  // what kept it from opening is gone
        else
            missing += "\n- " + description;
    }
    return missing;
}

// Has to run after check_required, which sets "failed"; a later check_required would test the
// ignored entries anew.
void ignore_failed(json& required) {
    for (auto& entry : required) {
        if (entry.is_object() && entry.contains("status") && entry["status"] == json("failed"))
            entry["status"] = "ignored";
    }
}

bool checked_by_discovery(const std::string& id) {
    return id == "net-discovery";
}

bool connection_check(const json& connection, unsigned timeout_ms, json& device) {
    const json id = connection.is_object() && connection.contains("id") ? connection["id"] : json();
    if (id == json("net-discovery")) {
        const NetQuery query = net_query(connection);
        return !MdnsDeviceFinder::query(query.service, query.filter, query.timeout_ms,
                                        query.max_timeout_ms)
                    .empty();
    }
    // Every other connection is checked by the device family that knows it;
    // one that no family knows is never taken as established.
    const korvan::flash::DeviceFamily* family =
        id.is_string() ? korvan::flash::family_registry().for_connection(id.get<std::string>())
                       : nullptr;
    if (!family) {
        SPDLOG_WARN("no device family checks connection {}", id.dump());
        return false;
    }
    return family->check_connection(connection, timeout_ms, device);
}

}  // namespace discovery

std::string connection_status(const nlohmann::json& connections, const nlohmann::json& id) {
    if (!connections.is_array())
        return "unknown";
    for (const auto& connection : connections) {
        if (connection.is_object() && connection.contains("id") && connection["id"] == id) {
            // A status that is not text is treated like a missing one, and the search ends at the
            // first matching id either way.
            if (connection.contains("status") && connection["status"].is_string())
                return connection["status"].get<std::string>();
            return "unknown";
        }
    }
    return "unknown";
}
