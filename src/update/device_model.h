#pragma once
// The device as the update core sees it, read from the record discovery
// gives: who it is (the USB serial and location, the network host), its
// model, and what each component of a package reports (installed version and
// hardware revision). Its version as a whole is one package's, when every
// component reports what that package brings, or "mixed", which says which
// components are older or newer than the package. JSON stays with discovery.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::update {

struct DeviceIdentity {
    std::string serial;    // of the first USB interface that reaches it
    std::string location;  // its USB location ("loc:00002101")
    std::string host;      // the network host of its first network connection
};

struct InstalledComponent {
    std::string key;          // the component key of the catalog
    std::string description;  // its name ("FPGA")
    std::string version;      // as the device reports it ("" when it does not)
    std::string revision;     // its hardware revision ("" when unknown)
};

struct DeviceModel {
    DeviceIdentity identity;
    std::string model;  // "" when the device did not identify itself
    // The components of `package` (an install description, or null for
    // every component the record reports), in key order.
    std::vector<InstalledComponent> components;
};

DeviceIdentity device_identity(const nlohmann::json& record);
DeviceModel device_model(const nlohmann::json& record, const nlohmann::json& package);

// What the device holds as a whole.
struct DeviceVersion {
    enum class Kind {
        Unknown,  // no component reports a version
        Package,  // every component reports what package `version` brings
        Mixed,    // no package: `text` says how the components differ
    };
    Kind kind = Kind::Unknown;
    std::string version;  // the package's version (Package)
    // "FPGA 1.1.0; Controller (STM32) 1.0.0 and Dante module 4.2.0 are
    // older than the package" (Mixed).
    std::string text;
    // The same in the user's language (component names and sentences).
    std::string local;
    bool mixed() const { return kind == Kind::Mixed; }
};

// The version of the device `record` among `packages` (version -> install
// description, as the catalog matched them). A mixed device is described
// against the package `reference` (the chosen one).
DeviceVersion device_version(const nlohmann::json& record, const nlohmann::json& packages,
                             const std::string& reference);

// The version as one line: the package's version, "mixed (<text>)" or "".
std::string version_line(const DeviceVersion& version);

}  // namespace korvan::update
