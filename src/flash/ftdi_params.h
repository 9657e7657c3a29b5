#pragma once
// The parameters of a connection through one interface of an FTDI chip,
// shared by the families that program over one (FPGA flash, STM32).
#include <string>

#include <nlohmann/json.hpp>

namespace korvan::flash {

struct FtdiPortParams {
    unsigned vid = 0;
    unsigned pid = 0;
    int interface = 0;     // 1 = A, 2 = B, ...
    std::string location;  // from discovery
};

// Throws ParameterError naming `method` and the parameter. With `complete`
// false (the catalog before discovery) only the parameters the catalog gives
// are read: discovery supplies the others.
FtdiPortParams ftdi_port_params(const nlohmann::json& connection, const std::string& method,
                                bool complete = true);

}  // namespace korvan::flash
