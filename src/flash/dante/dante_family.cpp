/*
 * Plugs the telnet programming of Dante modules into the general device-family interface.
 * Connection values go through dante_params(), which turns the connection's JSON into typed values
 * or throws. check_connection() logs in with a temporary flasher and notes the platform in the
 * device record, while create_flasher() builds the one that later programs the module. The family
 * keeps no state of its own, so one shared object serves its callers.
 */
#include "flash/dante/dante_family.h"

#include <spdlog/spdlog.h>

#include "flash/dante/dante_flasher.h"

namespace korvan::flash {

namespace {

using nlohmann::json;

constexpr const char* kMethod = "danteflasher";
constexpr const char* kConnection = "telnet-danteflash";

// A value the catalog leaves to a variable that discovery fills in.
bool unfilled(const json& params, const char* key) {
    // A "$" anywhere in the text counts, as in "dev-$ID". A missing key is not unfilled; the
    // caller tests for that itself.
    const auto it = params.find(key);
    return it != params.end() && it->is_string() &&
           it->get<std::string>().find('$') != std::string::npos;
}

unsigned port_param(const json& params, const char* key) {
    const long value = number_param(params, key, kMethod);
    // Tested before the cast: -1 would otherwise turn into a huge unsigned port. Zero is let
    // through.
    if (value < 0 || value > 65535)
        throw ParameterError("Connection parameter \"" + std::string(key) + "\" for method " +
                             kMethod + " must be a port number, not " + std::to_string(value));
    return static_cast<unsigned>(value);
}

std::chrono::milliseconds timeout_param(const json& params) {
    const auto it = params.find("timeout");
    if (it == params.end())
        throw ParameterError(std::string("Missing connection parameter \"timeout\" for method ") +
                             kMethod);
    if (!it->is_string())
        throw ParameterError("\"timeout\" must be a decimal number of milliseconds, not " +
                             it->dump());
    const std::string text = it->get<std::string>();
    // Digits only, so "-5" and "3.5" are refused, and at most 12 of them, so std::stoll cannot
    // overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 12)
        throw ParameterError("\"timeout\" must be a decimal number of milliseconds, not \"" + text +
                             "\"");
    return std::chrono::milliseconds(std::stoll(text));
}

class DanteFamily : public DeviceFamily {
public:
    std::string name() const override { return "Dante module"; }
    std::vector<std::string> methods() const override { return {kMethod}; }
    std::vector<std::string> connection_ids() const override { return {kConnection}; }

    bool check_connection(const json& connection, unsigned /*timeout_ms*/,
                          json& device) const override {
        // value() throws on anything but an object, so each level is tested first; a missing one
        // leaves a null, which the string test below turns into false.
        const json hostname = connection.is_object() && connection.contains("params") &&
                                      connection["params"].is_object()
                                  ? connection["params"].value("hostname", json())
                                  : json();
        // Still a template text ("$HOSTNAME", "$IP"): no network device was
        // found (or several, and none chosen), so there is no host to talk
        // to, and no lookup of the text must leave the computer.
        if (!hostname.is_string() || hostname.get<std::string>().starts_with('$'))
            return false;
        try {
            const DanteParams p = dante_params(connection);
            DanteFlasher flasher(p.hostname, p.port, p.username, p.password, p.tftp_port,
                                 p.timeout);
            flasher.connect();
            // connect() has to come first: it finds the platform that get_platform() names. A
            // failed login throws before this line and leaves device as it was.
            device["dante"]["hw"] = flasher.get_platform();
            return true;
        } catch (const std::runtime_error& e) {
            SPDLOG_WARN("Telnet connection failed: {}", e.what());
            return false;
        }
    }

    void check_parameters(const std::string& /*method*/, const json& connection,
                          bool complete) const override {
        // The values are dropped; the check is whether reading them throws.
        dante_params(connection, complete);
    }

    std::unique_ptr<IFlasher> create_flasher(const std::string& /*method*/, const json& connection,
                                             const FlasherServices& services) const override {
        const DanteParams p = dante_params(connection);
        auto dante = std::make_unique<DanteFlasher>(p.hostname, p.port, p.username, p.password,
                                                    p.tftp_port, p.timeout);
        // Without a share the flasher starts a TFTP server of its own in flash().
        if (services.tftp)
            dante->use_tftp_share(services.tftp);
        return dante;
    }
};

}  // namespace

DanteParams dante_params(const json& connection, bool complete) {
    DanteParams p;
    if (!complete && !(connection.is_object() && connection.contains("params")))
        return p;
    const json& params = connection_params(connection, kMethod);
    // Before discovery a parameter may still be missing or hold a variable.
    auto read = [&](const char* key, auto&& reader) {
        // A skipped key keeps its default, an empty text or zero. With complete true the reader
        // runs regardless and has to deal with a missing value.
        if (!complete && (!params.contains(key) || unfilled(params, key)))
            return;
        reader();
    };
    read("hostname", [&] { p.hostname = text_param(params, "hostname", kMethod); });
    read("port", [&] { p.port = port_param(params, "port"); });
    read("username", [&] { p.username = text_param(params, "username", kMethod); });
    read("password", [&] { p.password = text_param(params, "password", kMethod); });
    read("tftp_port", [&] { p.tftp_port = port_param(params, "tftp_port"); });
    read("timeout", [&] { p.timeout = timeout_param(params); });
    return p;
}

const DeviceFamily& dante_family() {
    // Built on the first call and kept until the program ends; callers get a reference and own
    // nothing.
    static const DanteFamily family;
    return family;
}

}  // namespace korvan::flash
