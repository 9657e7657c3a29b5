#pragma once
// Builds the flasher that programs one component of the catalog: the
// component's "method" chooses the device family, its connection's "params"
// supply every parameter.
#include <memory>

#include <nlohmann/json.hpp>

#include "flash/device_family.h"
#include "flash/iflasher.h"

class FlasherFactory {
public:
    // Both entries arrive with the catalog variables already filled in.
    // Throws when no registered family programs the method (a misspelled
    // method never becomes a flasher) and when a required member is missing
    // or of the wrong type.
    static std::unique_ptr<IFlasher> create_flasher(const nlohmann::json& connection,
                                                    const nlohmann::json& component,
                                                    const FlasherServices& services = {});
};
