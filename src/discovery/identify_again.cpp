/*
 * Reads a device's identification anew through the USB connection that an earlier discovery stored
 * in its record. That connection's params say which device to open and how long to wait, and the
 * answer goes through id_fix as in discovery. Null comes back when the record has no such
 * connection or the exchange throws.
 */
#include "discovery/identify_again.h"

#include <spdlog/spdlog.h>

#include <string>

#include "catalog/id_fix.h"
#include "catalog/json_utils.h"
#include "discovery/korvan_ftdi_device.h"

namespace discovery {

using json = nlohmann::json;

namespace {

// The connection discovery made for the device's command line.
const json* command_line_of(const json& record) {
    if (!record.is_object() || !record.contains("connections") || !record["connections"].is_array())
        return nullptr;
    // The first match wins; the pointer leads into `record`, so it holds only while that stays
    // alive and unchanged.
    for (const json& c : record["connections"])
        if (c.is_object() && c.value("id", json()) == json("uart-cli") && c.contains("params") &&
            c["params"].is_object() && c["params"].contains("location"))
            return &c;
    return nullptr;
}

// Gives text for stored values and defaults alike, so both take the same conversion to int in
// identify_again.
std::string param_text(const json& params, const char* key, const char* fallback) {
    return params.contains(key) ? json_utils::to<std::string>(params[key]) : fallback;
}

}  // namespace

json identify_again(const json& record) {
    const json* connection = command_line_of(record);
    if (!connection) {
        SPDLOG_INFO("the device has no USB command line to identify it again by");
        return nullptr;
    }
    const json& params = (*connection)["params"];
    const std::string location = param_text(params, "location", "");
    try {
        KorvanFtdiDevice device(json_utils::to<int>(json(param_text(params, "vid", "0x0403"))),
                                json_utils::to<int>(json(param_text(params, "pid", "0x6010"))),
                                INTERFACE_A, location);
        device.m_timeout = json_utils::to<int>(json(param_text(params, "timeout", "1000")));
        const json answer = device.read_id();
        // This throw lands in the catch below, so a malformed answer ends like a failed read: a
        // warning and null.
        if (!answer.is_object() || !answer.contains("id"))
            throw std::runtime_error("its answer has no \"id\"");
        json identified = id_fix(answer["id"]);
        if (!identified.is_object())
            throw std::runtime_error("its identification is no object");
        // A missing "model" is only logged as empty; the record is still returned, whereas
        // probe_uart_devices insists on a text model.
        SPDLOG_INFO("device at {} identified again as \"{}\"", location,
                    json_utils::to<std::string>(identified.value("model", json(""))));
        return identified;
    } catch (const std::exception& e) {
        SPDLOG_WARN("the device at {} could not be identified again: {}", location, e.what());
    }
    return nullptr;
}

}  // namespace discovery
