#pragma once
// Which USB device each network module found belongs to. Nothing a device
// or a module announces ties the two together, so a module joins a USB
// device only when that is known: the user said so in a rack file, the
// journal remembers a pairing an earlier update confirmed, or the model has
// one USB device and one module found. Every other module is a device of
// its own, updated through its network connections only, while the USB
// devices of its model leave those connections to it.
//
// A rack file is a JSON object:
//   {"devices": [{"serial": "FT5KORV1", "module": "korvan-dante-1.local"}, ...]}
// each entry giving a USB serial (of the chip, or of one interface) and the
// host name its module announces (".local" may be left out). A serial or a
// host named twice, a member of the wrong type or anything that is not such
// an object makes the file unusable.
#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::update {

// A rack file that cannot be used; what() says where and why.
class RackFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One USB serial and its module's host name.
struct ModulePair {
    std::string serial;
    std::string host;
};

// The pairs of rack file `file`. Throws RackFileError.
std::vector<ModulePair> read_rack_file(const std::filesystem::path& file);
// The same from the file's text (`name` is what the errors call it).
std::vector<ModulePair> parse_rack_file(const std::string& text, const std::string& name);

// The host name a module's record announces ("" for none).
std::string module_host(const nlohmann::json& record);

// The host name as pairings compare it: lower case, no trailing dot, with
// ".local" added to a bare name.
std::string module_host_key(const std::string& host);

// What pairing noticed, for the face to tell the user.
struct PairingNote {
    enum class Kind {
        UnknownSerial,  // the rack file names a USB serial that is not connected
        UnknownHost,    // the rack file names a module that did not answer
        OwnDevice,      // a module whose USB device is not known: a device of its own
    };
    Kind kind;
    std::string name;  // the serial or the host
};

// How a record's module was paired: by "rack" file, by the "journal", as
// the "only" device and module of the model; "none" on a module that is a
// device of its own; "elsewhere" on a USB device whose model has such
// modules (its own may be among them).
inline constexpr const char* kModuleMember = "module";
// How the one-per-model view marks a USB device merged with modules of its
// model that none is paired with.
inline constexpr const char* kModulesUnpaired = "unpaired";

// Pairs the `modules` (network records as discovery gives them, one per
// module) with the `usb` devices: each paired module's connections join its
// USB device's record, with {"module": {"pairing": ..., "host": ...}}; each
// other module is appended to `usb` as a device of its own. The rack's pairs
// come first, then the journal's (`remembered`), then the only device and
// module of a model.
std::vector<PairingNote> pair_modules(nlohmann::json& usb, const nlohmann::json& modules,
                                      const std::vector<ModulePair>& rack,
                                      const std::vector<ModulePair>& remembered);

// Whether `record` is a module updated as a device of its own, or a USB
// device that leaves its module's connections to such a device.
bool module_only(const nlohmann::json& record);
bool module_elsewhere(const nlohmann::json& record);
// The module's host of a record that pairing marked ("" for none).
std::string paired_host(const nlohmann::json& record);
// How the record's module was paired ("" when pairing did not mark it).
std::string pairing_of(const nlohmann::json& record);
// Whether a connection the model requires is reached through the device's
// network module: the network query itself, or one whose parameters name
// the module's host or address ("$HOSTNAME", "$IP").
bool module_connection(const nlohmann::json& connection);

}  // namespace korvan::update
