/*
 * Turns a catalog component's method into a ready flasher. The method is looked up in the family
 * registry, the family found builds the flasher from the connection, and the two optional delays
 * are then set on the result. Only the delays are parsed here; the other parameters are left to
 * the family.
 */
#include "flash/flasher_factory.h"

#include <stdexcept>
#include <string>

#include "flash/family_registry.h"

namespace {

using nlohmann::json;

// Milliseconds written as a text of decimal digits. std::stoull alone would
// take "-1" as a huge number and ignore trailing junk.
uint64_t decimal_ms(const json& value, const char* key) {
    // Takes JSON text only: "250" gives 250, while the bare number 250 makes get() throw
    // nlohmann's type_error.
    const std::string text = value.get<std::string>();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw korvan::flash::ParameterError("\"" + std::string(key) +
                                            "\" must be a decimal number of milliseconds, not \"" +
                                            text + "\"");
    return std::stoull(text, nullptr, 10);
}

}  // namespace

std::unique_ptr<IFlasher> FlasherFactory::create_flasher(const json& connection,
                                                         const json& component,
                                                         const FlasherServices& services) {
    if (!component.is_object() || !component.contains("method"))
        throw std::runtime_error("Component has no \"method\"");
    const json& method = component["method"];
    // A method that is not text is dumped only to name it in the error below; it is never looked
    // up.
    const std::string name = method.is_string() ? method.get<std::string>() : method.dump();
    const korvan::flash::DeviceFamily* family =
        method.is_string() ? korvan::flash::family_registry().for_method(name) : nullptr;
    if (!family)
        throw std::runtime_error("No device family programs method \"" + name + "\"");

    std::unique_ptr<IFlasher> flasher = family->create_flasher(name, connection, services);
    // Without params, or without a delay in it, the flasher keeps the value it was built with.
    if (connection.is_object() && connection.contains("params") &&
        connection["params"].is_object()) {
        const json& params = connection["params"];
        if (params.contains("delay_before"))
            flasher->m_delay_before = decimal_ms(params["delay_before"], "delay_before");
        if (params.contains("delay_after"))
            flasher->m_delay_after = decimal_ms(params["delay_after"], "delay_after");
    }
    return flasher;
}
