/*
 * Reduces one of discovery's JSON records to the strings that name the device, and packs those
 * strings into the JSON object of an event. device_ref() prefers a USB location to a host name and
 * a host name to the place in the list, both for the id and for the name people read.
 */
#include "cli/device_ref.h"

#include "catalog/json_utils.h"

namespace korvan::cli {

namespace {

using nlohmann::json;

// The first value of connection parameter `param` in `record`, or "".
std::string first_param(const json& record, const char* param) {
    // Each level is checked on the way down, because indexing a const json by an absent key is
    // undefined behaviour.
    if (record.contains("connections") && record["connections"].is_array())
        for (const json& c : record["connections"])
            if (c.is_object() && c.contains("params") && c["params"].is_object() &&
                c["params"].contains(param))
                return json_utils::to<std::string>(c["params"][param]);
    return {};
}

}  // namespace

DeviceRef device_ref(const json& record, std::size_t index) {
    DeviceRef device;
    device.model = json_utils::to<std::string>(record.value("model", json("")));
    device.location = first_param(record, "location");
    // The index counts from 0 and the shown place from 1, so index 2 gives "#3".
    const std::string place = "#" + std::to_string(index + 1);
    if (!device.location.empty())
        device.id = device.location;
    else if (const std::string host = first_param(record, "hostname"); !host.empty())
        device.id = host;
    else
        device.id = place;
    // A network module on its own is named by its host.
    const std::string host = device.location.empty() ? first_param(record, "hostname") : "";
    // Matters only without a model: a record with "access" is then called not accessible, one
    // without it unidentified.
    const bool reachable = !record.contains("access");
    device.name = (!device.model.empty() ? device.model
                   : reachable           ? std::string("(unidentified device)")
                                         : std::string("(device not accessible)")) +
                  (!device.location.empty() ? " at " + device.location
                   : !host.empty()          ? " at " + host
                                            : " " + place);
    return device;
}

json device_json(const DeviceRef& device) {
    // An empty model or location becomes null, while the key itself stays in the object.
    return {{"id", device.id},
            {"model", device.model.empty() ? json() : json(device.model)},
            {"location", device.location.empty() ? json() : json(device.location)},
            {"name", device.name}};
}

}  // namespace korvan::cli
