/*
 * Turns a component's "method" and its connection's "params" into a configured flasher.
 * create_flasher() compares the method with the known names, fetches the mandatory parameters
 * through required() and converts them, and lets exceptions pass to the caller, so a bad entry
 * yields no flasher at all. A method that matches no name yields the simulated flasher. The
 * optional delays are set last, on whichever kind was built.
 */
#include "flash/flasher_factory.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "catalog/json_utils.h"
#include "flash/dante/dante_flasher.h"
#include "flash/dummy_flasher.h"
#include "flash/spi/fpga_flasher.h"
#include "flash/stm32/stm32_flasher.h"

namespace {

using nlohmann::json;

// The reference points into params, so it is valid only as long as that object lives unchanged.
const json& required(const json& params, const char* key, const std::string& method) {
    auto it = params.find(key);
    if (it == params.end())
        throw std::runtime_error("Missing connection parameter \"" + std::string(key) +
                                 "\" for method " + method);
    return *it;
}

// Milliseconds written as a text of decimal digits. std::stoull alone would
// take "-1" as a huge number and ignore trailing junk.
uint64_t decimal_ms(const json& value, const char* key) {
    // Throws on a JSON number: the text "500" is accepted, a bare 500 is not.
    const std::string text = value.get<std::string>();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("\"" + std::string(key) +
                                    "\" must be a decimal number of milliseconds, not \"" + text +
                                    "\"");
    // Only digits are left here, so what can still fail is the range: a value beyond 64 bits
    // throws std::out_of_range.
    return std::stoull(text, nullptr, 10);
}

// How the FPGA flasher's samples travel; "compatible" for device models whose
// USB path needs every command answered before the next.
FtdiFlash::Transport spi_transport(const json& params) {
    const auto it = params.find("spi_transport");
    if (it == params.end())
        return FtdiFlash::Transport::fast;
    // A value that is no string is dumped as JSON text so that the error can quote it: a bare 5 is
    // reported as "5".
    const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    if (value == "fast")
        return FtdiFlash::Transport::fast;
    if (value == "compatible")
        return FtdiFlash::Transport::compatible;
    throw std::invalid_argument("\"spi_transport\" must be \"fast\" or \"compatible\", not \"" +
                                value + "\"");
}

}  // namespace

std::unique_ptr<IFlasher> FlasherFactory::create_flasher(const json& connection,
                                                         const json& component,
                                                         const FlasherServices& services) {
    if (!component.is_object() || !component.contains("method"))
        throw std::runtime_error("Component has no \"method\"");
    const json& method = component["method"];

    // Stays null when the connection has no params, which is an error only for the methods that
    // call need_params(); the simulated flasher does without.
    const json* params = nullptr;
    if (connection.is_object() && connection.contains("params"))
        params = &connection["params"];
    auto need_params = [&](const std::string& name) -> const json& {
        if (!params || !params->is_object())
            throw std::runtime_error("Connection has no \"params\" for method " + name);
        return *params;
    };

    std::unique_ptr<IFlasher> flasher;
    // Comparing as JSON values means that a method of another type, such as a number, matches
    // nothing and falls through to the last branch instead of throwing.
    if (method == json("danteflasher")) {
        const json& p = need_params("danteflasher");
        const std::string m = "danteflasher";
        auto hostname = required(p, "hostname", m).get<std::string>();
        auto port = static_cast<unsigned>(json_utils::to<int>(required(p, "port", m)));
        auto username = required(p, "username", m).get<std::string>();
        auto password = required(p, "password", m).get<std::string>();
        auto tftp_port = static_cast<unsigned>(json_utils::to<int>(required(p, "tftp_port", m)));
        auto timeout = decimal_ms(required(p, "timeout", m), "timeout");
        // Held by its own type until the share is set, because use_tftp_share() is not part of
        // IFlasher.
        auto dante = std::make_unique<DanteFlasher>(hostname, port, username, password, tftp_port,
                                                    std::chrono::milliseconds(timeout));
        if (services.tftp)
            dante->use_tftp_share(services.tftp);
        flasher = std::move(dante);
    } else if (method == json("fpgaflasher") || method == json("stm32flasher")) {
        // The comparison above has shown method to be a string, so this conversion cannot fail on
        // the type.
        const std::string m = method.get<std::string>();
        const json& p = need_params(m);
        int vid = json_utils::to<int>(required(p, "vid", m));
        int pid = json_utils::to<int>(required(p, "pid", m));
        int interface = json_utils::to<int>(required(p, "interface", m));
        auto location = json_utils::to<std::string>(required(p, "location", m));
        if (m == "fpgaflasher") {
            auto fpga = std::make_unique<FpgaFlasher>(
                static_cast<unsigned>(vid), static_cast<unsigned>(pid), interface, location);
            fpga->set_transport(spi_transport(p));
            flasher = std::move(fpga);
        } else
            flasher = std::make_unique<Stm32Flasher>(static_cast<unsigned>(vid),
                                                     static_cast<unsigned>(pid),
                                                     static_cast<unsigned>(interface), location);
    } else {
        flasher = std::make_unique<DummyFlasher>();
    }

    // Both delays are optional and keep their 0 from IFlasher when absent; one that is present
    // must be a text of digits, so "250" gives 250 ms.
    if (params && params->is_object()) {
        if (params->contains("delay_before"))
            flasher->m_delay_before = decimal_ms((*params)["delay_before"], "delay_before");
        if (params->contains("delay_after"))
            flasher->m_delay_after = decimal_ms((*params)["delay_after"], "delay_after");
    }
    return flasher;
}
