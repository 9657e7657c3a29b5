/*
 * Ties one method and one connection id to the FPGA flasher as a device family. The connection
 * test reads the port parameters alone, while the parameter check and the creation of a flasher go
 * through fpga_params, which adds the choice of transport. Bad port parameters are printed by the
 * connection test but thrown by the other two. The family object holds no state, so one shared
 * instance serves its callers.
 */
#include "flash/spi/fpga_family.h"

#include <iostream>

#include "discovery/korvan_ftdi_device.h"
#include "flash/spi/fpga_flasher.h"
#include "ftdi/access_fault.h"

namespace korvan::flash {

namespace {

using nlohmann::json;

constexpr const char* kMethod = "fpgaflasher";
constexpr const char* kConnection = "uart-fpgaflash";

// How the FPGA flasher's samples travel; "compatible" for device models whose
// USB path needs every command answered before the next.
FtdiFlash::Transport spi_transport(const json& params) {
    const auto it = params.find("spi_transport");
    if (it == params.end())
        return FtdiFlash::Transport::fast;
    // dump() turns a value that is not text, such as true, into text, so it ends in the
    // ParameterError below and not in a JSON type error.
    const std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    if (value == "fast")
        return FtdiFlash::Transport::fast;
    if (value == "compatible")
        return FtdiFlash::Transport::compatible;
    throw ParameterError("\"spi_transport\" must be \"fast\" or \"compatible\", not \"" + value +
                         "\"");
}

class FpgaFamily : public DeviceFamily {
public:
    std::string name() const override { return "FPGA SPI flash"; }
    std::vector<std::string> methods() const override { return {kMethod}; }
    std::vector<std::string> connection_ids() const override { return {kConnection}; }

    // The FPGA's interface is established when it can be opened.
    bool check_connection(const json& connection, unsigned /*timeout_ms*/,
                          json& /*device*/) const override {
        // Without a location the device counts as not connected, before any other parameter is
        // looked at.
        if (!connection.is_object() || !connection.contains("params") ||
            !connection["params"].is_object() || !connection["params"].contains("location")) {
            std::cout << "USB not connected" << std::flush;
            return false;
        }
        FtdiPortParams p;
        try {
            p = ftdi_port_params(connection, kMethod);
        } catch (const ParameterError& e) {
            std::cout << e.what() << std::flush;
            return false;
        }
        const auto fault = KorvanFtdiDevice::access(
            static_cast<int>(p.vid), static_cast<int>(p.pid), p.interface, p.location);
        if (fault == korvan::ftdi::AccessFault::none)
            return true;
        std::cout << korvan::ftdi::access_text(fault, korvan::ftdi::interface_letter(p.interface))
                  << std::flush;
        return false;
    }

    void check_parameters(const std::string& /*method*/, const json& connection,
                          bool complete) const override {
        // The result is dropped; the call matters for the ParameterError it throws on a bad value.
        fpga_params(connection, complete);
    }

    std::unique_ptr<IFlasher> create_flasher(const std::string& /*method*/, const json& connection,
                                             const FlasherServices& /*services*/) const override {
        const FpgaParams p = fpga_params(connection);
        auto fpga = std::make_unique<FpgaFlasher>(p.port.vid, p.port.pid, p.port.interface,
                                                  p.port.location);
        fpga->set_transport(p.transport);
        return fpga;
    }
};

}  // namespace

FpgaParams fpga_params(const json& connection, bool complete) {
    FpgaParams p;
    p.port = ftdi_port_params(connection, kMethod, complete);
    // An incomplete connection without params keeps the fast default, as there is nothing to read
    // yet.
    if (complete || (connection.is_object() && connection.contains("params")))
        p.transport = spi_transport(connection_params(connection, kMethod));
    return p;
}

const DeviceFamily& fpga_family() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const FpgaFamily family;
    return family;
}

}  // namespace korvan::flash
