#pragma once
// One device family: everything the program knows of a kind of component
// (the Dante module, the FPGA's SPI flash, the STM32, ...). A family names
// the catalog methods it programs and the connection ids it checks, parses
// its parameters, reads its component's installed version and revision from
// the device record discovery made, and builds the flasher that programs it.
// The flasher checks an image against its target before it touches it.
// Every family registers itself once, in the family registry.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flash/iflasher.h"

class TftpShare;

// What the program shares among the flashers it builds.
struct FlasherServices {
    // The one TFTP server Dante modules fetch from; none: each Dante flasher
    // runs a server of its own while it flashes.
    std::shared_ptr<TftpShare> tftp;
};

namespace korvan::flash {

// What a device reports of one of its components; empty where it says nothing.
struct ComponentFacts {
    std::string version;   // the installed firmware ("fw")
    std::string revision;  // the hardware revision ("hw")
};

// A parameter of a catalog entry that is missing or cannot be used.
class ParameterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceFamily {
public:
    virtual ~DeviceFamily() = default;

    // The family's name for messages and the log ("FPGA SPI flash").
    virtual std::string name() const = 0;
    // The catalog "method"s whose components this family programs.
    virtual std::vector<std::string> methods() const = 0;
    // The connection "id"s this family knows how to check.
    virtual std::vector<std::string> connection_ids() const = 0;

    // Whether `connection` (one of connection_ids(), variables filled in) is
    // established. `device` receives what the check learned about the
    // device. Failures are logged and give false.
    virtual bool check_connection(const nlohmann::json& connection, unsigned timeout_ms,
                                  nlohmann::json& device) const = 0;

    // Parses the "params" of `connection` for `method` into the family's
    // parameter type, throwing ParameterError for a wrong one. With
    // `complete` false (the catalog alone, before discovery) a parameter
    // that discovery supplies may still be missing.
    virtual void check_parameters(const std::string& method, const nlohmann::json& connection,
                                  bool complete) const = 0;

    // What `record` (a device found by discovery and checked) reports of
    // component `key`. The default reads `key`: {"fw", "hw"}.
    virtual ComponentFacts installed(const nlohmann::json& record, const std::string& key) const;

    // The flasher for a component of `method` through `connection` (both
    // with the variables filled in); throws ParameterError for a parameter
    // that is missing or wrong.
    virtual std::unique_ptr<IFlasher> create_flasher(const std::string& method,
                                                     const nlohmann::json& connection,
                                                     const FlasherServices& services) const = 0;
};

// The "params" object of a connection; throws ParameterError naming `method`
// when there is none.
const nlohmann::json& connection_params(const nlohmann::json& connection,
                                        const std::string& method);
// The member `key` of `params` as text (numbers and booleans as JSON writes
// them); throws ParameterError when it is missing, unless `fallback`
// (nullptr: required).
std::string text_param(const nlohmann::json& params, const char* key, const std::string& method,
                       const char* fallback = nullptr);
// A whole number parameter (decimal, or hexadecimal after "0x"); throws
// ParameterError when it is missing or no number.
long number_param(const nlohmann::json& params, const char* key, const std::string& method,
                  const char* fallback = nullptr);

}  // namespace korvan::flash
