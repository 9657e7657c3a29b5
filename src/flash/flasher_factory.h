#pragma once
// Builds the flasher that programs one component of the catalog: the
// component's "method" chooses the kind, its connection's "params" supply
// every parameter.
#include <memory>

#include <nlohmann/json.hpp>

#include "flash/iflasher.h"

class TftpShare;

// What the program shares among the flashers it builds.
struct FlasherServices {
    // The one TFTP server Dante modules fetch from; none: each Dante flasher
    // runs a server of its own while it flashes.
    std::shared_ptr<TftpShare> tftp;
};

class FlasherFactory {
public:
    // Both entries arrive with the catalog variables already filled in.
    // Throws when a required member is missing or of the wrong type.
    static std::unique_ptr<IFlasher> create_flasher(const nlohmann::json& connection,
                                                    const nlohmann::json& component,
                                                    const FlasherServices& services = {});
};
