#pragma once
// The Dante module family: components of method "danteflasher", programmed
// over the module's telnet shell ("telnet-danteflash", which is established
// when the login succeeds and the module names its platform).
#include <chrono>
#include <string>

#include "flash/device_family.h"

namespace korvan::flash {

// The "params" of a "telnet-danteflash" connection.
struct DanteParams {
    std::string hostname;
    unsigned port = 0;
    std::string username;
    std::string password;
    unsigned tftp_port = 0;
    std::chrono::milliseconds timeout{0};
};

// Throws ParameterError naming the parameter; with `complete` false (the
// catalog before discovery) a missing value, or one still holding a catalog
// variable ("$HOSTNAME"), is not read.
DanteParams dante_params(const nlohmann::json& connection, bool complete = true);

const DeviceFamily& dante_family();

}  // namespace korvan::flash
