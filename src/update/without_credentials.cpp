/*
 * Strips the login fields from a by-value device record and returns the rest unchanged.
 */
#include "update/without_credentials.h"

namespace korvan::update {

nlohmann::json without_credentials(nlohmann::json device) {
    // contains() must come first: operator[] on a mutable object would insert a missing key as
    // null.
    if (!device.is_object() || !device.contains("connections") || !device["connections"].is_array())
        return device;
    for (nlohmann::json& connection : device["connections"])
        if (connection.is_object() && connection.contains("params") &&
            connection["params"].is_object()) {
            connection["params"].erase("password");
            connection["params"].erase("username");
        }
    return device;
}

}  // namespace korvan::update
