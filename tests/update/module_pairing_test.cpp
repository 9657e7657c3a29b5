// Which USB device each network module found belongs to: the rack file, the
// journal's pairings, the only device and module of a model, else a device
// of its own; and how a module on its own is read back.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "update/module_pairing.h"
#include "update/rack_read_back.h"

namespace {

using korvan::update::ModulePair;
using korvan::update::PairingNote;
using korvan::update::RackFileError;
using nlohmann::json;

// Each k gives its own serial and location, so usb(1) is FT5KORV1A at loc:00001101. The doubled
// braces round the connection make a list of one object rather than a bare object.
json usb(int k, const std::string& model = "KL-1") {
    const std::string n = std::to_string(k);
    return {
        {"model", model},
        {"dante", {{"fw", "4.2.0"}}},
        {"connections",
         {{{"id", "uart-cli"},
           {"params", {{"location", "loc:0000" + n + "101"}, {"serial", "FT5KORV" + n + "A"}}}}}}};
}

// A module has a hostname and an IP address but no serial, which is how shape() tells one standing
// alone from a USB device.
json module(const std::string& host, const std::string& model = "KL-1",
            const std::string& ip = "127.0.0.9") {
    return {
        {"model", model},
        {"connections", {{{"id", "net-discovery"}, {"params", {{"hostname", host}, {"ip", ip}}}}}}};
}

// What each record came to: "<serial or host> <pairing> <module host>".
std::vector<std::string> shape(const json& records) {
    // An empty part still leaves its space: "FT5KORV1A elsewhere " has a pairing but no host, and
    // "FT5KORV1A  " has neither. The expected strings depend on those trailing spaces.
    std::vector<std::string> out;
    for (const json& r : records) {
        std::string name;
        for (const json& c : r["connections"])
            if (c["params"].contains("serial"))
                name = c["params"]["serial"];
        // A paired record carries the connections of both sides, so its serial wins; the host
        // names a record only when no connection has a serial.
        if (name.empty())
            name = korvan::update::module_host(r);
        out.push_back(name + " " + korvan::update::pairing_of(r) + " " +
                      korvan::update::paired_host(r));
    }
    return out;
}

TEST(ModulePairing, EachModuleJoinsTheDeviceThatIsKnownOrStandsAlone) {
    // Both rack and remembered hold pairs of serial and module host. The expected list has the USB
    // devices in their given order, followed by the modules that joined none of them.
    struct Case {
        const char* name;
        json usb;
        json modules;
        std::vector<ModulePair> rack;
        std::vector<ModulePair> remembered;
        std::vector<std::string> expected;
    };
    // Lists of one use json::array, because braces round a single json value can be taken as that
    // value instead of a list. In the journal case the rack file has already given m1 to device 1,
    // so the remembered pair of FT5KORV2A with m1 falls away and its pair with m2 applies.
    // "elsewhere" marks a device whose model has modules that could not be tied to it; with only
    // an A16 module found, the KL-1 device gets no pairing at all.
    const std::vector<Case> cases = {
        {"the only device and module of a model",
         json::array({usb(1)}),
         json::array({module("m1.local.")}),
         {},
         {},
         {"FT5KORV1A only m1.local."}},
        {"two of each: nothing ties them",
         {usb(1), usb(2)},
         {module("m1.local."), module("m2.local.")},
         {},
         {},
         {"FT5KORV1A elsewhere ", "FT5KORV2A elsewhere ", "m1.local. none m1.local.",
          "m2.local. none m2.local."}},
        {"the rack file pairs them crosswise, host and serial in any case",
         {usb(1), usb(2)},
         {module("m1.local."), module("m2.local.")},
         {{"ft5korv1", "M2"}, {"FT5KORV2A", "m1.local"}},
         {},
         {"FT5KORV1A rack m2.local.", "FT5KORV2A rack m1.local."}},
        {"one pair given: the rest is not guessed",
         {usb(1), usb(2)},
         {module("m1.local."), module("m2.local.")},
         {{"FT5KORV2", "m2"}},
         {},
         {"FT5KORV1A elsewhere ", "FT5KORV2A rack m2.local.", "m1.local. none m1.local."}},
        {"the journal's pairing, unless the rack file says otherwise",
         {usb(1), usb(2)},
         {module("m1.local."), module("m2.local.")},
         {{"FT5KORV1", "m1"}},
         {{"FT5KORV2A", "m1.local"}, {"FT5KORV2A", "m2.local"}},
         {"FT5KORV1A rack m1.local.", "FT5KORV2A journal m2.local."}},
        {"another model's module is no candidate",
         json::array({usb(1)}),
         json::array({module("a16.local.", "A16")}),
         {},
         {},
         {"FT5KORV1A  ", "a16.local. none a16.local."}},
        {"a module without its device on USB",
         json::array(),
         json::array({module("m1.local.")}),
         {},
         {},
         {"m1.local. none m1.local."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // pair_modules changes the list it is given, joining modules into devices and appending
        // the rest, so it works on a copy of the constant case.
        json devices = c.usb;
        korvan::update::pair_modules(devices, c.modules, c.rack, c.remembered);
        EXPECT_EQ(shape(devices), c.expected) << devices.dump(1);
    }
}

TEST(ModulePairing, APairedDeviceHasTheModulesConnectionsAndNamesWhatWasNotFound) {
    json devices = json::array({usb(1)});
    // Two of the three rack entries name something not found: FT5KORV9 is no device here and
    // gone.local is no module. Neither uses up the half that does exist, so the third entry can
    // still join FT5KORV1 and m1.
    const auto notes = korvan::update::pair_modules(
        devices, json::array({module("m1.local.", "KL-1", "127.0.0.3")}),
        {{"FT5KORV9", "m1"}, {"FT5KORV1", "gone.local"}, {"FT5KORV1", "m1"}}, {});
    ASSERT_EQ(devices.size(), 1u);
    // The device's own uart-cli connection stays first and the module's is appended, which is why
    // the address is looked for at index 1.
    ASSERT_EQ(devices[0]["connections"].size(), 2u);
    EXPECT_EQ(devices[0]["connections"][1]["params"]["ip"], "127.0.0.3");
    EXPECT_EQ(korvan::update::pairing_of(devices[0]), "rack");
    std::vector<std::string> said;
    // The kind is compared by its number, 0 for an unknown serial and 1 for an unknown module, so
    // reordering the enumerators changes these strings.
    for (const PairingNote& note : notes)
        said.push_back(std::to_string(static_cast<int>(note.kind)) + " " + note.name);
    EXPECT_EQ(said, (std::vector<std::string>{"0 FT5KORV9", "1 gone.local"}));
}

TEST(ModulePairing, ConnectionsOfTheModuleAreTheQueryAndThoseNamingItsHost) {
    const std::vector<std::pair<json, bool>> cases = {
        {{{"id", "net-discovery"}}, true},
        {{{"id", "telnet-danteflash"}, {"params", {{"hostname", "$HOSTNAME"}}}}, true},
        {{{"id", "x"}, {"params", {{"url", "http://$IP/"}}}}, true},
        {{{"id", "uart-cli"}, {"params", {{"interface", "1"}}}}, false},
        {{{"id", "telnet-danteflash"}, {"params", {{"hostname", "10.0.0.1"}}}}, false},
    };
    for (const auto& [connection, expected] : cases)
        EXPECT_EQ(korvan::update::module_connection(connection), expected) << connection.dump();
}

TEST(RackFile, ReadsPairsAndRefusesWhatItCannotUse) {
    // The text begins with a comment, which strict JSON forbids, so the parser has to be told to
    // skip comments.
    const auto pairs = korvan::update::parse_rack_file(
        R"(/* the rack in room 2 */ {"devices": [{"serial": "FT5KORV1", "module": "dante-1"}]})",
        "rack.json");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].serial, "FT5KORV1");
    // Hosts are compared by this key: lower case, with .local added when absent and the final dot
    // dropped. "dante-1" and "Dante-1.Local." therefore name the same module.
    EXPECT_EQ(korvan::update::module_host_key(pairs[0].host), "dante-1.local");
    EXPECT_EQ(korvan::update::module_host_key("Dante-1.Local."), "dante-1.local");

    // Messages are compared whole, with the file's name in front and devices counted from 1. An
    // unknown member such as "port" is refused rather than ignored.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"[]", "rack.json: expected an object with a \"devices\" list"},
        {R"({"devices": {}})", "rack.json: expected an object with a \"devices\" list"},
        {R"({"devices": ["FT5KORV1"]})", "rack.json: device 1 is not an object"},
        {R"({"devices": [{"serial": "", "module": "m"}]})",
         "rack.json: device 1: \"serial\" must be a non-empty text"},
        {R"({"devices": [{"serial": "S", "module": 7}]})",
         "rack.json: device 1: \"module\" must be a non-empty text"},
        {R"({"devices": [{"serial": "S", "module": "m", "port": 23}]})",
         "rack.json: device 1: unknown member \"port\""},
        {"{\"devices\": [", "rack.json: not a JSON document"},
    };
    for (const auto& [text, message] : refused) {
        // The message has to be read from the exception, which EXPECT_THROW would not hand over;
        // the line after the call is reached only when the text was wrongly accepted.
        try {
            korvan::update::parse_rack_file(text, "rack.json");
            ADD_FAILURE() << "taken: " << text;
        } catch (const RackFileError& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
    // A file that cannot be read raises the same type as one that cannot be used, so a caller
    // needs one handler for both.
    EXPECT_THROW(korvan::update::read_rack_file("/nonexistent/rack.json"), RackFileError);
}

// The module's installed description: one Dante component programmed with 4.3.0.
json module_to_update(const std::string& host) {
    json record = module(host);
    record[korvan::update::kModuleMember] = {{"pairing", "none"}, {"host", host}};
    record["install"] = {
        {"components",
         {{"dante", {{{"update", true}, {"version", "4.3.0"}, {"description", "Dante"}}}}}}};
    return record;
}

TEST(RackReadBack, EachModuleClaimsADeviceThatReportsItsVersion) {
    // Devices 1 and 2 lack a known module; 1 now reports the new version,
    // 2 already had it before the run, 3 still has the old one.
    json found = json::array({usb(1), usb(2), usb(3)});
    found[1]["dante"]["fw"] = "4.3.0";
    // The mark "elsewhere" is what pairing leaves on a device whose module is not known, and makes
    // it one that a module may claim.
    for (json& d : found)
        d[korvan::update::kModuleMember] = {{"pairing", "elsewhere"}};
    std::map<std::string, std::string> now = {
        {"FT5KORV1A", "4.3.0"}, {"FT5KORV2A", "4.3.0"}, {"FT5KORV3A", "4.2.0"}};
    std::vector<std::string> asked;
    // The second argument is the number of USB devices still to end; with 0, identify() asks at
    // once instead of waiting.
    korvan::update::RackReadBack read_back(found, 0, [&](const json& device) {
        const std::string serial = device["connections"][0]["params"]["serial"];
        asked.push_back(serial);
        return json{{"model", "KL-1"}, {"dante", {{"fw", now[serial]}}}, {"serial", serial}};
    });
    // The one that changed first, then the one that had it, then none.
    EXPECT_EQ(read_back.identify(module_to_update("m1"))["serial"], "FT5KORV1A");
    EXPECT_EQ(read_back.identify(module_to_update("m2"))["serial"], "FT5KORV2A");
    // Device 3 is the only one left unclaimed and still reports 4.2.0, so nothing fits and the
    // result is null.
    EXPECT_TRUE(read_back.identify(module_to_update("m3")).is_null());
    // Each one not yet claimed is asked afresh every time, until one that
    // changed turns up.
    EXPECT_EQ(asked,
              (std::vector<std::string>{"FT5KORV1A", "FT5KORV2A", "FT5KORV3A", "FT5KORV3A"}));
}

TEST(RackReadBack, AModuleWaitsUntilEveryUsbDeviceOfTheRunHasEnded) {
    json found = json::array({usb(1)});
    found[0][korvan::update::kModuleMember] = {{"pairing", "elsewhere"}};
    // The callback reads this on the module's thread while the test's thread sets it, hence the
    // atomic.
    std::atomic<bool> usb_done{false};
    korvan::update::RackReadBack read_back(found, 2, [&](const json&) {
        EXPECT_TRUE(usb_done.load());  // never while a USB device is written
        return json{{"model", "KL-1"}, {"dante", {{"fw", "4.3.0"}}}};
    });
    json claimed;
    std::thread module([&] { claimed = read_back.identify(module_to_update("m1")); });
    read_back.usb_ended();  // one still being written: the module keeps waiting
    // The flag must be set before the second usb_ended(), since that call may release the waiting
    // thread at once and the callback would then still read false.
    usb_done = true;
    read_back.usb_ended();
    // claimed is written by the other thread, so it may be read only after the join.
    module.join();
    EXPECT_EQ(claimed["dante"]["fw"], "4.3.0");
}

}  // namespace
