/*
 * Reads the USB ids, interface and location of an FTDI connection from its JSON params and checks
 * the ranges of the numbers. A complete read asks for all four; an incomplete one skips those that
 * are absent or "*", which keep the struct's defaults of 0 or empty text.
 */
#include "flash/ftdi_params.h"

#include "flash/device_family.h"

namespace korvan::flash {

namespace {

unsigned usb_id(const nlohmann::json& params, const char* key, const std::string& method) {
    const long value = number_param(params, key, method);
    // Checked while still signed, so that the message shows -1 as -1 and not as the huge value the
    // cast would make of it.
    if (value < 0 || value > 0xFFFF)
        throw ParameterError("Connection parameter \"" + std::string(key) + "\" for method " +
                             method + " must be a USB id (0 to 0xFFFF), not " +
                             std::to_string(value));
    return static_cast<unsigned>(value);
}

}  // namespace

FtdiPortParams ftdi_port_params(const nlohmann::json& connection, const std::string& method,
                                bool complete) {
    FtdiPortParams p;
    if (!complete && !(connection.is_object() && connection.contains("params")))
        return p;  // discovery supplies them all
    const nlohmann::json& params = connection_params(connection, method);
    // Before discovery only what the catalog gives is read: discovery
    // supplies the rest (the interface as "*" until then).
    auto given = [&](const char* key) {
        // contains() must come first: operator[] on a const json needs the key to exist. A
        // complete read skips both tests, so a leftover "*" goes on to the readers below.
        return complete || (params.contains(key) && params[key] != nlohmann::json("*"));
    };
    if (given("vid"))
        p.vid = usb_id(params, "vid", method);
    if (given("pid"))
        p.pid = usb_id(params, "pid", method);
    if (given("interface")) {
        const long interface = number_param(params, "interface", method);
        if (interface < 1 || interface > 4)
            throw ParameterError("Connection parameter \"interface\" for method " + method +
                                 " must be 1 to 4, not " + std::to_string(interface));
        p.interface = static_cast<int>(interface);
    }
    if (given("location"))
        p.location = text_param(params, "location", method);
    return p;
}

}  // namespace korvan::flash
