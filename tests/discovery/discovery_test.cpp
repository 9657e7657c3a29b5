// Discovery without windows: probing the USB method against the lab's Korvan
// device, merging, variables, the required-connection list and the checks of
// single connections (UART, telnet against the lab's Dante module).
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/repo.h"
#include "d2xx/d2xx.h"
#include "ftdi/access_fault.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/dante/dante_module.h"
#include "lab/device/korvan_device.h"
#include "support/hermetic.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "transfer/curl_client.h"

namespace {

using korvan::lab::CliOptions;
using korvan::lab::CliVariant;
using korvan::lab::KorvanDevice;
using korvan::lab::KorvanDeviceOptions;
using nlohmann::json;

// Follows a device from the probe to the checked list of its connections. A probe opens the
// interfaces of a virtual USB chip, reads the identification and files a record under the model's
// name, or under the empty name when it can't be read. Records from several methods are merged,
// the host variables are taken from the result, and the model's required connections are filled
// with what was found. What is still not "ok" is then checked one connection at a time. The tests
// take these stages one by one, partly with hand-written records, so that a failure points at the
// stage that broke.
const json kUsbMethod = {
    {"id", "uart-*"},
    {"description", "USB"},
    {"type", "ftdi"},
    {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "*"}, {"timeout", "300"}}},
    {"hint", "Looking for USB devices..."}};

// Two devices plugged at the same time need different base locations, because the location is what
// tells their interfaces apart.
KorvanDeviceOptions device_with(const json& record, uint32_t base = 0x2100) {
    KorvanDeviceOptions options;
    options.cli.id_record = record;
    options.base_location = base;
    return options;
}

// A catalog with one model that needs the UART, the network and the Dante login.
json catalog_with_model(int telnet_port = 23) {
    // Tests address the required list by position: 0 is the UART, 1 the network, 2 the telnet
    // login. Changing this order breaks their expectations.
    json connections = json::array(
        {{{"id", "uart-cli"}, {"description", "USB"}, {"type", "ftdi"}},
         {{"id", "net-discovery"},
          {"description", "Network"},
          {"type", "mdns"},
          {"params", {{"TXT", {{"mf", "Korvan"}, {"model", "A16.*"}}}, {"timeout", "200"}}}},
         {{"id", "telnet-danteflash"},
          {"description", "Dante"},
          {"params",
           {{"hostname", "$HOSTNAME"},
            {"port", telnet_port},
            {"tftp_port", 0},
            {"username", "root"},
            {"password", "secret"},
            {"timeout", "5000"}}}}});
    // "korvan-b8" is a known model without connections, for the case where nothing is required.
    return {{"toolname", "Test"},
            {"devices",
             {{"korvan-a16", {{"connections", connections}}}, {"korvan-b8", json::object()}}}};
}

// The Repo starts empty for each test, so a test loads its catalog before it probes or asks for
// required connections.
class Discovery : public ::testing::Test {
protected:
    void load(const json& catalog) { m_repo.load(m_client, catalog, 2, true); }

    std::shared_ptr<CurlClient> m_client = std::make_shared<CurlClient>();
    Repo m_repo;
};

TEST_F(Discovery, UsbProbeFilesTheDeviceUnderItsModelWithBothInterfaces) {
    load(catalog_with_model());
    // Nothing is plugged yet, so the probe gives null. This also shows that the record found below
    // comes from the device created next.
    EXPECT_TRUE(discovery::probe_for_devices(kUsbMethod, m_repo).is_null());

    // "fpga" already is an object and stays as it is; "web" is a bare version string, which the
    // probe turns into an object with "fw".
    const json record = {
        {"model", "korvan-a16"}, {"fpga", {{"hw", "2"}, {"fw", "1.4.0"}}}, {"web", "3.1"}};
    KorvanDevice device(device_with(record));
    const json result = discovery::probe_for_devices(kUsbMethod, m_repo);
    ASSERT_EQ(result.size(), 1u);
    const json& found = result.at("korvan-a16");
    EXPECT_EQ(found["fpga"], record["fpga"]);
    EXPECT_EQ(found["web"], json({{"fw", "3.1"}}));  // normalised
    ASSERT_EQ(found["connections"].size(), 2u);
    const json& cli = found["connections"][0];
    EXPECT_EQ(cli["id"], "uart-cli");
    EXPECT_EQ(cli["status"], "ok");
    EXPECT_EQ(cli["description"], "USB");
    // The method asked for any interface with "*". The record carries the actual one instead, "1"
    // for interface A and "2" for interface B, so that a later check opens exactly that one.
    EXPECT_EQ(cli["params"]["interface"], "1");
    // The location ties the connection to this very board, where vid and pid are the same for
    // other boards of the kind.
    EXPECT_EQ(cli["params"]["location"], device.location_key('A'));
    EXPECT_EQ(cli["params"]["vid"], "0x0403");
    const json& flash = found["connections"][1];
    EXPECT_EQ(flash["id"], "uart-fpgaflash");
    EXPECT_EQ(flash["status"], "ok");
    EXPECT_EQ(flash["params"]["interface"], "2");
    EXPECT_EQ(flash["params"]["location"], device.location_key('B'));
}

// Records are keyed by model within one USB probe, so a second board replaces the first as a
// whole. The serial and the location must both come from the board at 0x3100; a mixture would send
// later steps to the wrong device.
TEST_F(Discovery, TwoBoardsOfOneModelLeaveTheLaterOne) {
    load(catalog_with_model());
    KorvanDevice first(device_with({{"model", "korvan-a16"}, {"serial", 1}}, 0x2100));
    KorvanDevice second(device_with({{"model", "korvan-a16"}, {"serial", 2}}, 0x3100));
    const json result = discovery::probe_for_devices(kUsbMethod, m_repo);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result["korvan-a16"]["serial"], 2);
    EXPECT_EQ(result["korvan-a16"]["connections"][0]["params"]["location"],
              second.location_key('A'));
}

// A device whose identification cannot be read is kept under the record of an
// unidentified device, whatever the reason; only reasons other than a
// timeout are written out.
TEST_F(Discovery, UnreadableIdentificationGivesTheUnknownRecord) {
    load(catalog_with_model());
    struct Row {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(CliOptions&);
        const char* output;  // expected in standard output; empty: nothing
    };
    const Row rows[] = {
        {"silent", [](CliOptions& c) { c.variant = CliVariant::silent; }, ""},
        {"not JSON", [](CliOptions& c) { c.raw_answer = "hello {CLI"; }, "parse_error"},
        {"no id", [](CliOptions& c) { c.raw_answer = "{\"name\":1}"; }, "no \"id\""},
        {"no model", [](CliOptions& c) { c.raw_answer = "{\"id\":{}}"; }, "no \"model\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KorvanDeviceOptions options;
        // The options are changed before the device is built from them, and each row starts from
        // fresh defaults.
        row.change(options.cli);
        KorvanDevice device(options);
        // The probe writes its complaints to standard output, so the capture has to surround the
        // probe call alone.
        testing::internal::CaptureStdout();
        const json result = discovery::probe_for_devices(kUsbMethod, m_repo);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result.size(), 1u);
        ASSERT_TRUE(result.contains(""));
        EXPECT_EQ(result[""]["model"], "");
        // Both interfaces are recorded even though the identification failed, so the device can
        // still be reached once the user has chosen a model.
        ASSERT_EQ(result[""]["connections"].size(), 2u);
        EXPECT_EQ(result[""]["connections"][0]["params"]["location"], device.location_key('A'));
        // The silent device must print nothing at all; for the others a fragment of the message is
        // enough.
        if (*row.output)
            EXPECT_NE(out.find(row.output), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
}

TEST_F(Discovery, UnknownMethodFindsNothing) {
    load(catalog_with_model());
    KorvanDevice device;
    // "uart-cli" is the id of a single connection, not of a search method like "uart-*". A device
    // is plugged, so null here can't mean that nothing was there to find.
    EXPECT_TRUE(discovery::probe_for_devices({{"id", "uart-cli"}}, m_repo).is_null());
    // A method without an "id" is a malformed catalog entry and throws, unlike an unknown id,
    // which just finds nothing.
    EXPECT_THROW(discovery::probe_for_devices(json::object(), m_repo), json::exception);
}

TEST(DiscoveryMerge, RecordsOfOneModelMergeTheirConnections) {
    // The records are written by hand, so merging is tested without any device or network.
    const json usb = {{"X", {{"model", "X"}, {"connections", {{{"id", "uart-cli"}}}}}}};
    const json net = {{"X",
                       {{"model", "X"},
                        {"connections",
                         {{{"id", "net-discovery"},
                           {"params", {{"ip", "127.0.0.1"}, {"hostname", "dev.local."}}}}}}}}};
    const json other = {{"Y", {{"model", "Y"}, {"connections", json::array()}}}};
    const json methods = {{{"n", 1}}, {{"n", 2}}, {{"n", 3}}};
    std::vector<int> order;
    // The return type is spelled out because the branches return different types, a json value and
    // nullptr.
    const json result = discovery::discover_all(methods, [&](const json& method) -> json {
        order.push_back(method["n"]);
        switch (method["n"].get<int>()) {
            case 1:
                return usb;
            case 2:
                return nullptr;
            default:
                return net;
        }
    });
    // A null from the second method must not end the search: the third one still runs.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(result.size(), 1u);
    // The connections are appended in method order, one from the first method and one from the
    // third.
    ASSERT_EQ(result["X"]["connections"].size(), 2u);
    EXPECT_EQ(result["X"]["connections"][0]["id"], "uart-cli");
    EXPECT_EQ(result["X"]["connections"][1]["id"], "net-discovery");

    json_utils::Variables variables;
    // The ids differ, so nothing is reported as repeated.
    EXPECT_FALSE(discovery::take_variables(result["X"], variables));
    EXPECT_EQ(variables["$IP"], "127.0.0.1");
    // The mDNS name stands for the address its answer came from: no
    // connection looks it up through the ordinary resolver.
    EXPECT_EQ(variables["$HOSTNAME"], "127.0.0.1");

    // Different models stay separate records: "X" comes from the first method, "Y" from the
    // second, and the third finds nothing.
    const json both = discovery::discover_all(methods, [&](const json& m) {
        return m["n"] == 1 ? usb : m["n"] == 2 ? other : json();
    });
    EXPECT_EQ(both.size(), 2u);
    // When every method finds nothing the result is an empty object, not null, unlike that of a
    // single probe.
    EXPECT_EQ(discovery::discover_all(methods, [](const json&) { return json(); }), json::object());
}

TEST(DiscoveryMerge, RepeatedConnectionIdsAreReported) {
    json_utils::Variables variables;
    const json twice = {{"model", "X"},
                        {"connections",
                         {{{"id", "net-discovery"}, {"params", {{"hostname", "a.local."}}}},
                          {{"id", "net-discovery"}, {"params", {{"hostname", "b.local."}}}}}}};
    // True tells the caller that an id occurred more than once and the variables may not describe
    // one device.
    EXPECT_TRUE(discovery::take_variables(twice, variables));
    EXPECT_EQ(variables["$HOSTNAME"], "b.local.");  // the later one wins

    // Two devices that answered for one record: neither address is taken,
    // so that no connection reaches either before the user has chosen.
    const json two_devices = {
        {"model", "X"},
        {"connections",
         {{{"id", "net-discovery"}, {"params", {{"hostname", "a.local."}, {"ip", "127.0.0.1"}}}},
          {{"id", "net-discovery"}, {"params", {{"hostname", "a.local."}, {"ip", "127.0.0.2"}}}}}}};
    EXPECT_TRUE(discovery::take_variables(two_devices, variables));
    // $HOSTNAME still held "b.local." from the call above, so this shows that a conflict removes
    // old values as well as refusing new ones.
    EXPECT_EQ(variables.count("$HOSTNAME"), 0u);
    EXPECT_EQ(variables.count("$IP"), 0u);

    // A later discovery of a device without a network connection, or with
    // only a host name, keeps nothing of the earlier device's address.
    const json usb_only = {{"model", "Y"}, {"connections", {{{"id", "uart-cli"}}}}};
    EXPECT_FALSE(discovery::take_variables(usb_only, variables));
    EXPECT_EQ(variables.count("$HOSTNAME"), 0u);
    EXPECT_EQ(variables.count("$IP"), 0u);
    // A leftover address is planted here, next to a variable that discovery doesn't own.
    variables["$IP"] = "127.0.0.9";
    variables["$OTHER"] = "kept";
    discovery::take_variables(twice, variables);  // host name only
    // The two entries carry host names but no "ip", so the planted address has to go. Kept, it
    // would pair the new host name with another device's address.
    EXPECT_EQ(variables.count("$IP"), 0u);
    EXPECT_EQ(variables["$OTHER"], "kept");
}

TEST(DiscoveryMerge, HintTexts) {
    // A plain string comes back without JSON quotes, null becomes empty, and other values are
    // written as JSON text.
    EXPECT_EQ(discovery::hint_text("Looking..."), "Looking...");
    EXPECT_EQ(discovery::hint_text(nullptr), "");
    EXPECT_EQ(discovery::hint_text(true), "true");
    // An object is the hint in several languages: English (the user's here),
    // or else its first entry.
    const korvan::test::ScopedEnv english("LC_ALL", "C");
    // Keys of a json object are sorted, so "de" comes first here. Getting the English text proves
    // that the language was looked up and not just the first entry taken.
    EXPECT_EQ(discovery::hint_text(json{{"de", "Suche..."}, {"en", "Looking..."}}), "Looking...");
    // "a" is no language that matches, so the first entry is used, and its number 1 is written as
    // text.
    EXPECT_EQ(discovery::hint_text(json{{"a", 1}}), "1");
}

// Looks an id up in a connection list. The first "a" is "ok" and hides the later "failed" one. An
// entry without a status, an id that isn't in the list, a null list and an id that isn't a string
// all read "unknown" and never throw.
TEST(ConnectionStatus, FirstEntryOfTheIdDecides) {
    const json connections = {{{"id", "a"}, {"status", "ok"}},
                              {{"id", "b"}},
                              {{"id", "a"}, {"status", "failed"}},
                              {{"id", "c"}, {"status", "ignored"}}};
    EXPECT_EQ(connection_status(connections, "a"), "ok");
    EXPECT_EQ(connection_status(connections, "b"), "unknown");
    EXPECT_EQ(connection_status(connections, "c"), "ignored");
    EXPECT_EQ(connection_status(connections, "d"), "unknown");
    EXPECT_EQ(connection_status(nullptr, "a"), "unknown");
    EXPECT_EQ(connection_status(connections, 1), "unknown");
}

TEST_F(Discovery, RequiredListTakesWhatDiscoveryFound) {
    load(catalog_with_model());
    const json record = {
        {"model", "korvan-a16"},
        {"connections",
         {{{"id", "uart-cli"}, {"status", "ok"}, {"params", {{"location", "loc:00002101"}}}},
          {{"id", "uart-fpgaflash"}, {"status", "ok"}}}}};
    const json required = discovery::required_connections(m_repo, record);
    // The model decides which entries there are: "uart-fpgaflash" was found, but the model doesn't
    // ask for it, so the list keeps its three entries.
    ASSERT_EQ(required.size(), 3u);
    EXPECT_EQ(required[0]["status"], "ok");
    // "params" is replaced as a whole.
    EXPECT_EQ(required[0]["params"], json({{"location", "loc:00002101"}}));
    // The found entry has no description, so the catalog's text has to survive the merge.
    EXPECT_EQ(required[0]["description"], "USB");
    // The network was not found, and its entry gets no status at all, which later counts as not
    // yet checked.
    EXPECT_FALSE(required[1].contains("status"));

    // Two modules that answered for the record stay two candidates, each with
    // its own address; the same module found twice stays one.
    auto net = [](const char* ip) {
        return json{{"id", "net-discovery"},
                    {"status", "ok"},
                    {"params", {{"ip", ip}, {"hostname", "dante-a16.local."}}}};
    };
    // Each row pairs what discovery found with the addresses that must remain. Two different
    // addresses give two entries, while the same address twice collapses into one.
    for (const auto& [found, addresses] : std::vector<std::pair<json, std::vector<std::string>>>{
             {json::array({net("127.0.0.1"), net("127.0.0.2")}), {"127.0.0.1", "127.0.0.2"}},
             {json::array({net("127.0.0.1"), net("127.0.0.1")}), {"127.0.0.1"}},
             {json::array({net("127.0.0.1")}), {"127.0.0.1"}}}) {
        const json listed = discovery::required_connections(
            m_repo, {{"model", "korvan-a16"}, {"connections", found}});
        std::vector<std::string> got;
        for (const json& entry : listed)
            if (entry["id"] == "net-discovery") {
                got.push_back(entry["params"]["ip"]);
                EXPECT_EQ(entry["status"], "ok");
            }
        EXPECT_EQ(got, addresses) << found.dump();
        // The UART and telnet entries appear once each, so two addresses give 4 entries and one
        // address gives 3.
        EXPECT_EQ(listed.size(), 2 + addresses.size()) << listed.dump();
    }

    // Unknown model, and a model without connections: nothing is required.
    EXPECT_EQ(discovery::required_connections(m_repo, {{"model", "nope"}}), json::array());
    // Both cases give an empty array rather than null, so callers can loop over the result without
    // a special case.
    EXPECT_EQ(discovery::required_connections(m_repo, {{"model", "korvan-b8"}}), json::array());
}

// A model's connection keeps the params discovery does not produce (such as
// "spi_transport"); where both have a key, discovery's value wins.
TEST(DiscoveryMerge, RequiredParamsKeepTheCatalogsAndTakeWhatDiscoveryFound) {
    // The found params share "interface" with the first two rows' catalog params and add "vid" and
    // "location".
    const json found_params = {{"vid", "0x0403"}, {"interface", "2"}, {"location", "loc:2102"}};
    struct Row {
        const char* name;
        json catalog;  // the model's "params"; absent when null
        json found;    // discovery's "params"; absent when null
        json merged;
    };
    // In the second row the catalog's "interface" 1 gives way to the found 2, while its "pid"
    // stays because discovery has none. The merge works key by key only when both sides are
    // objects. Otherwise a found value replaces the catalog's, even the bare 7 in the last row,
    // and with nothing found the catalog's params stay.
    const Row rows[] = {
        {"catalog-only key kept",
         {{"interface", "2"}, {"spi_transport", "compatible"}},
         found_params,
         {{"vid", "0x0403"},
          {"interface", "2"},
          {"location", "loc:2102"},
          {"spi_transport", "compatible"}}},
        {"discovered value wins",
         {{"interface", "1"}, {"pid", "0x6011"}},
         found_params,
         {{"vid", "0x0403"}, {"pid", "0x6011"}, {"interface", "2"}, {"location", "loc:2102"}}},
        {"no catalog params", nullptr, found_params, found_params},
        {"catalog params not an object", "junk", found_params, found_params},
        {"nothing discovered", {{"spi_transport", "fast"}}, nullptr, {{"spi_transport", "fast"}}},
        {"discovered params not an object", {{"spi_transport", "fast"}}, 7, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        json wanted = {{"id", "uart-fpgaflash"}, {"description", "USB (FPGA flash)"}};
        // The key is left out altogether for a null row, because a "params" of null would be a
        // different case from a missing one.
        if (!row.catalog.is_null())
            wanted["params"] = row.catalog;
        json found = {{"id", "uart-fpgaflash"}, {"status", "ok"}};
        if (!row.found.is_null())
            found["params"] = row.found;
        Repo repo;
        repo.load(std::make_shared<CurlClient>(),
                  {{"devices", {{"m", {{"connections", json::array({wanted})}}}}}}, 2, true);
        const json required = discovery::required_connections(
            repo, {{"model", "m"}, {"connections", json::array({found})}});
        ASSERT_EQ(required.size(), 1u);
        EXPECT_EQ(required[0]["params"], row.merged);
        EXPECT_EQ(required[0]["status"], "ok");
        EXPECT_EQ(required[0]["description"], "USB (FPGA flash)");
    }
}

// Holds one interface of a plugged chip open, as another program would.
class HeldInterface {
public:
    // The chip's interface is opened by its location, which the D2XX call takes in its pointer
    // argument, hence the cast. A failure is reported with EXPECT because the fatal ASSERT macros
    // can't be used in a constructor.
    explicit HeldInterface(d2xx_virtual::Interface& iface) {
        const uintptr_t location = iface.layout().location_id;
        EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &m_handle),
                  FT_OK);
    }
    // Closing the handle frees the interface again, so the length of the object's scope decides
    // how long it is busy.
    ~HeldInterface() { FT_Close(m_handle); }
    // Not copyable, since two owners would close the same handle twice.
    HeldInterface(const HeldInterface&) = delete;
    HeldInterface& operator=(const HeldInterface&) = delete;

private:
    FT_HANDLE m_handle = nullptr;
};

// A device whose interfaces are there but cannot be opened is recorded with
// the reason and what to do, never as an unidentified device that only needs
// a model, and never as "ok".
TEST_F(Discovery, InterfacesThatCannotBeOpenedCarryTheReason) {
    load(catalog_with_model());
    const json record = {{"model", "korvan-a16"}};
    const std::string busy_a =
        "Another program is using the device (interface A): close it and try again.";
    const std::string busy_b =
        "Another program is using the device (interface B): close it and try again.";
    struct Row {
        const char* name;
        int held;  // interface held by another handle; -1: none
        bool no_access;
        std::string model;
        // Null stands for an interface that opens normally, so a row names just the faults it
        // expects.
        json cli_access;  // the "access" of each connection; null: it is "ok"
        json flash_access;
    };
    const json no_permission = {
        {"fault", "no-permission"},
        {"interface", "A"},
        {"message", korvan::ftdi::access_text(korvan::ftdi::AccessFault::no_permission, 'A')}};
    json no_permission_b = no_permission;
    // Only the interface letter changes. The message stays the one made for A, so the test expects
    // the same wording for both interfaces.
    no_permission_b["interface"] = "B";
    // Interface A carries the identification. With A held the model can't be read and the record
    // is filed under "", though B is "ok". With B held the model is known and just the flash
    // connection fails.
    const Row rows[] = {
        {"A busy",
         0,
         false,
         "",
         {{"fault", "busy"}, {"interface", "A"}, {"message", busy_a}},
         nullptr},
        {"B busy",
         1,
         false,
         "korvan-a16",
         nullptr,
         {{"fault", "busy"}, {"interface", "B"}, {"message", busy_b}}},
        {"device node not the user's", -1, true, "", no_permission, no_permission_b},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KorvanDevice device(device_with(record));
        // Created after the device and therefore destroyed before it, so the handle is closed
        // while the chip still exists.
        std::optional<HeldInterface> held;
        if (row.held >= 0)
            held.emplace(device.chip().interface(static_cast<std::size_t>(row.held)));
        // The loop condition includes the row's flag, so rows without the fault leave the
        // interfaces alone.
        for (std::size_t i = 0; row.no_access && i < device.chip().interface_count(); ++i) {
            d2xx_virtual::Faults faults;
            faults.no_access = true;
            device.chip().interface(i).set_faults(faults);
        }
        testing::internal::CaptureStdout();
        const json result = discovery::probe_for_devices(kUsbMethod, m_repo);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result.contains(row.model)) << result.dump();
        const json& found = result[row.model];
        ASSERT_EQ(found["connections"].size(), 2u);
        // The order matches the record's connections: the CLI interface first, then the flash
        // interface.
        const json expected[] = {row.cli_access, row.flash_access};
        for (std::size_t c = 0; c < 2; ++c) {
            const json& connection = found["connections"][c];
            EXPECT_EQ(connection["status"], expected[c].is_null() ? "ok" : "failed");
            // A connection without "access" reads as null, which equals the null in the table; an
            // "ok" connection must therefore carry no reason.
            EXPECT_EQ(connection.value("access", json()), expected[c]);
            if (!expected[c].is_null()) {
                EXPECT_NE(out.find(expected[c]["message"].get<std::string>()), std::string::npos)
                    << out;
            }
        }
        // The record's own "access" repeats the fault of the CLI interface alone. In the "B busy"
        // row it is missing, although the flash connection has one.
        EXPECT_EQ(found.value("access", json()), row.cli_access);
        // access_problem gives one reason for the whole device: the CLI interface's fault if there
        // is one, otherwise the flash interface's.
        EXPECT_EQ(discovery::access_problem(found),
                  row.cli_access.is_null() ? row.flash_access : row.cli_access);
        // Leaving out the first letter matches both "Can't find" and "can't find". A device that
        // is present but busy must not be reported as missing.
        EXPECT_EQ(out.find("an't find"), std::string::npos) << out;
    }
}

TEST_F(Discovery, CheckRequiredChecksOnlyWhatIsNotOkAndListsTheMissing) {
    load(catalog_with_model());
    json required = discovery::required_connections(
        m_repo,
        {{"model", "korvan-a16"}, {"connections", {{{"id", "uart-cli"}, {"status", "ok"}}}}});
    std::vector<std::string> checked;
    // $IP is known but $HOSTNAME is not, and the telnet entry uses the latter, so its placeholder
    // must reach the check unchanged.
    json_utils::Variables variables = {{"$IP", "127.0.0.1"}};
    const std::string missing = discovery::check_required(
        required, variables, [&](const json& connection, const std::string& description) {
            checked.push_back(description);
            // The variables are filled in; "$HOSTNAME" is not known yet.
            if (connection["id"] == "telnet-danteflash") {
                EXPECT_EQ(connection["params"]["hostname"], "$HOSTNAME");
            }
            // Stands in for the real check: the network succeeds and the login fails, which gives
            // one connection of each outcome.
            return connection["id"] == "net-discovery";
        });
    // "USB" is not in the list because its entry was "ok" already. Checking it again would cost
    // time and could lose a good status.
    EXPECT_EQ(checked, (std::vector<std::string>{"Network", "Dante"}));
    // Each missing connection adds a line break, a dash and its description, so the text can
    // follow a heading directly; when nothing is missing it stays empty.
    EXPECT_EQ(missing, "\n- Dante");
    // The outcome is written back into the list itself, where the next step reads it.
    EXPECT_EQ(required[1]["status"], "ok");
    EXPECT_EQ(required[2]["status"], "failed");

    // Only failed entries become "ignored"; the network's "ok" has to stay.
    discovery::ignore_failed(required);
    EXPECT_EQ(connection_status(required, "telnet-danteflash"), "ignored");
    EXPECT_EQ(connection_status(required, "net-discovery"), "ok");
}

TEST(ConnectionCheck, UartCli) {
    KorvanDeviceOptions options;
    KorvanDevice device(options);
    const json cli = {{"id", "uart-cli"},
                      {"params",
                       {{"vid", "0x0403"},
                        {"pid", "0x6010"},
                        {"interface", "1"},
                        {"location", device.location_key('A')}}}};
    json record;
    EXPECT_TRUE(discovery::connection_check(cli, 500, record));

    struct Row {
        const char* name;
        json connection;
        const char* output;
    };
    // A location at which no device is plugged, with everything else valid.
    json gone = cli;
    gone["params"]["location"] = "loc:0000FF01";
    // The first row has a numeric vid (1027 is 0x0403) but no location, and without a location
    // there is nothing to open. The last one has a location, but no device is there.
    const Row rows[] = {
        {"no location", {{"id", "uart-cli"}, {"params", {{"vid", 1027}}}}, "USB not connected"},
        {"no params", {{"id", "uart-cli"}}, "USB not connected"},
        {"unplugged", gone, "No UART device found: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        korvan::test::LogCapture log;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(discovery::connection_check(row.connection, 500, record));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the reason goes to the log
        // A search that may match only at position 0 tests that the log begins with the expected
        // text.
        EXPECT_EQ(log.text().rfind(row.output, 0), 0u) << log.text();
    }

    // The same options are reused for a second, silent board at its own location, while the first
    // one stays plugged.
    options.cli.variant = CliVariant::silent;
    options.base_location = 0x4100;
    KorvanDevice silent(options);
    json quiet = cli;
    quiet["params"]["location"] = silent.location_key('A');
    {
        korvan::test::LogCapture log;
        EXPECT_FALSE(discovery::connection_check(quiet, 300, record));
        // The port opens but no answer comes in time, so the message has to differ from the one
        // for a missing device.
        EXPECT_EQ(log.text().rfind("UART found, but timeout (not powered up/not programmed?): ", 0),
                  0u);
    }
    EXPECT_TRUE(record.is_null());  // only the telnet check writes the device record
}

// The FPGA's interface is established when it can be opened; one held by
// another program says so.
TEST(ConnectionCheck, FpgaInterfaceOpens) {
    KorvanDevice device;
    const json flash = {{"id", "uart-fpgaflash"},
                        {"params",
                         {{"vid", "0x0403"},
                          {"pid", "0x6010"},
                          {"interface", "2"},
                          {"location", device.location_key('B')}}}};
    json record;
    EXPECT_TRUE(discovery::connection_check(flash, 100, record));
    {
        // The block limits how long the interface is held: its handle is closed at the end, and
        // the same check has to succeed again after it.
        HeldInterface held(device.flash_interface());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(discovery::connection_check(flash, 100, record));
        // The reason goes to standard output here, while the check of "uart-cli" leaves it to the
        // log.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Another program is using the device (interface B): close it and try again.");
    }
    EXPECT_TRUE(discovery::connection_check(flash, 100, record));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(discovery::connection_check({{"id", "uart-fpgaflash"}}, 100, record));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "USB not connected");
}

// A connection no device family checks is never taken as established: a
// misspelled id in the catalog must not pass for a working connection.
TEST(ConnectionCheck, AnIdNoFamilyChecksIsNotEstablished) {
    // The ids cover a missing letter, a difference in case and values that aren't strings. None
    // may match by accident, and none may throw.
    for (const json& id :
         {json("something"), json("uart-fpgaflsh"), json("UART-CLI"), json(7), json(nullptr)}) {
        // The record starts as an empty object, so the comparison after the check would show
        // anything written into it.
        json record = json::object();
        EXPECT_FALSE(discovery::connection_check({{"id", id}}, 100, record)) << id.dump();
        EXPECT_EQ(record, json::object()) << id.dump();
    }
    EXPECT_TRUE(discovery::checked_by_discovery("net-discovery"));
    EXPECT_FALSE(discovery::checked_by_discovery("uart-fpgaflsh"));
}

// Builds a login entry with its port as a string, where catalog_with_model gives a number. The
// host is passed in so that a test can hand over an unfilled placeholder.
json telnet_entry(const std::string& host, int port, const std::string& password) {
    return {{"id", "telnet-danteflash"},
            {"params",
             {{"hostname", host},
              {"port", std::to_string(port)},
              {"tftp_port", "0"},
              {"username", "root"},
              {"password", password},
              {"timeout", "5000"}}}};
}

TEST(ConnectionCheck, TelnetLogsInAndRecordsThePlatform) {
    KORVAN_REQUIRE_NETNS();
    lab::DanteModule::Settings settings;
    settings.platform = "bkn3";
    settings.password = "s3cret";
    // The module picks its own port, and the entries below read it from there.
    lab::DanteModule module(settings);

    json record = {{"model", "korvan-a16"}};
    EXPECT_TRUE(
        discovery::connection_check(telnet_entry("127.0.0.1", module.port(), "s3cret"), 0, record));
    // The login does more than prove the connection: the platform the module reports is stored in
    // the device record beside the model.
    EXPECT_EQ(record["dante"]["hw"], "bkn3");

    json other;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        discovery::connection_check(telnet_entry("127.0.0.1", module.port(), "wrong"), 0, other));
    const std::string out = testing::internal::GetCapturedStdout();
    // A refused login must leave no platform behind; the record is still null, for which contains
    // gives false.
    EXPECT_FALSE(other.contains("dante"));
    EXPECT_EQ(out.find("wrong"), std::string::npos) << "the password reached the output: " << out;
}

// While no network device is known the host is still the template text; the
// check must fail at once, without a lookup or a connection.
TEST(ConnectionCheck, TelnetWithoutAHostFailsWithoutTraffic) {
    KORVAN_REQUIRE_NETNS();
    for (const char* host : {"$HOSTNAME", "$IP"}) {
        // The record stays null unless the check writes to it, which is compared at the end.
        json record;
        korvan::test::LogCapture log;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(discovery::connection_check(telnet_entry(host, 23, ""), 0, record)) << host;
        // A failed attempt would have reported its error here.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << host;
        // This message in the log would mean that a connection had been tried with the placeholder
        // as its host name.
        EXPECT_EQ(log.text().find("Telnet connection failed"), std::string::npos) << log.text();
        EXPECT_TRUE(record.is_null());
    }
}

}  // namespace
