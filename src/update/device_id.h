#pragma once
// Which of the connected devices the user names by an ID: the location key of
// one of its USB interfaces ("loc:00002101") or a serial number, that of one
// interface ("FT5KORV1A") or of the whole chip ("FT5KORV1"), as discovery
// lists them in the connections' "params". Letters match in either case.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::update {

// The positions in `devices` (as find_devices gives them) of the devices
// that `id` names.
std::vector<std::size_t> devices_named(const nlohmann::json& devices, const std::string& id);

// The IDs a device record answers to, locations first, for a message that
// lists them.
std::vector<std::string> device_ids(const nlohmann::json& record);

// What no two updates may share at once: the device's USB serials and
// locations (upper case, so that one chip is one lock whatever the letters),
// and each network host it is reached at with its port ("net:host:port").
// Template texts ("$HOSTNAME") that no host was found for are left out.
std::vector<std::string> exclusive_ids(const nlohmann::json& record);

}  // namespace korvan::update
