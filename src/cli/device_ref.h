#pragma once
// How the command line names one found device: the same few facts in every
// text line and every JSON event that concerns it.
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace korvan::cli {

struct DeviceRef {
    // Stable for the device while it stays plugged in: its first USB
    // location ("loc:00002101"), else the host name of its network
    // connection, else "#<n>" (its place in discovery's list).
    std::string id;
    std::string model;     // empty when the device did not identify itself
    std::string location;  // the first USB location, empty for a network-only device
    // "<model> at <location>" for people; "(unidentified device)" and
    // "(device not accessible)" stand in for a missing model.
    std::string name;
};

// The reference of discovery's record `record`, the `index`-th found.
DeviceRef device_ref(const nlohmann::json& record, std::size_t index);

// The JSON object every event carries as "device".
nlohmann::json device_json(const DeviceRef& device);

}  // namespace korvan::cli
