// Discovery's network method and the network connection check against a
// zeroconf responder inside the private namespace, together with the lab's
// Korvan device on USB.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "catalog/repo.h"
#include "discovery/discovery.h"
#include "discovery/login_trap.h"
#include "lab/device/korvan_device.h"
#include "mdns/dns_message.h"
#include "platform/mdns/a16_reply.h"
#include "platform/mdns/dns_packet_builder.h"
#include "platform/mdns/mdns_test_responder.h"
#include "platform/mdns/scripted_mdns_responder.h"
#include "support/hermetic.h"
#include "support/log_capture.h"
#include "transfer/curl_client.h"

namespace {

using korvan::test::MdnsInstance;
using korvan::test::MdnsResponder;
using nlohmann::json;

// Sends real mDNS queries to responders on loopback addresses and checks which records discovery
// builds from the answers. A catalog loaded into a Repo maps TXT patterns to models; probing turns
// matching answers into records, and the variables and checks of a telnet login are then derived
// from such a record. One group of tests merges network answers with a virtual USB device, the
// other sends answers that claim a foreign address or host. Responders have to be up before the
// probe starts and stay alive until the checks are done.
const char* const kService = "_netaudio-cmc._udp.local.";

const json kUsbMethod = {
    {"id", "uart-*"},
    {"description", "USB"},
    {"params", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "*"}, {"timeout", "300"}}}};

// The method filters on "mf" alone; which model an answer belongs to is decided by the patterns in
// the catalog's devices. Method and device entries are tied together by the same "id".
const json kNetMethod = {{"id", "net-discovery"},
                         {"description", "Network"},
                         {"type", "mdns"},
                         {"params",
                          {{"SRV", kService},
                           {"TXT", {{"mf", "Korvan"}}},
                           {"timeout", "1000"},
                           {"max_timeout", "1000"}}},
                         {"hint", "Looking for network devices..."}};

// Holds a catalog of two models that differ in their "model" pattern. "A16(-.*)?" takes "A16" and
// "A16-R2", while "B8" takes just that word.
class NetworkDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        json a16 = {{"connections",
                     {{{"id", "net-discovery"},
                       {"params", {{"TXT", {{"mf", "Korvan"}, {"model", "A16(-.*)?"}}}}}}}}};
        json b8 = {{"connections",
                    {{{"id", "net-discovery"},
                      {"params", {{"TXT", {{"mf", "Korvan"}, {"model", "B8"}}}}}}}}};
        m_repo.load(m_client, {{"devices", {{"korvan-a16", a16}, {"korvan-b8", b8}}}}, 2, true);
    }

    // Runs the methods in the order given and merges their results, so tests that pass USB first
    // can expect the USB connections at the front of a record.
    json run_all(const json& methods) {
        return discovery::discover_all(methods, [&](const json& method) {
            return discovery::probe_for_devices(method, m_repo);
        });
    }

    std::shared_ptr<CurlClient> m_client = std::make_shared<CurlClient>();
    Repo m_repo;
};

TEST_F(NetworkDiscovery, UsbAndNetworkOfOneModelMakeOneRecord) {
    KORVAN_REQUIRE_NETNS();
    MdnsResponder responder(
        kService, {MdnsInstance{"dev1", "dante-a16.local.", 4440, {"mf=Korvan", "model=A16-R2"}}});
    ASSERT_TRUE(responder.wait_ready()) << responder.errors();
    korvan::lab::KorvanDeviceOptions options;
    // The USB side names the model by its catalog key, the network side by the TXT value "A16-R2".
    // Both have to lead to the key "korvan-a16" for the records to merge.
    options.cli.id_record = {{"model", "korvan-a16"}, {"fpga", {{"hw", "1"}, {"fw", "1.0"}}}};
    korvan::lab::KorvanDevice device(options);

    const json result = run_all({kUsbMethod, kNetMethod});
    ASSERT_EQ(result.size(), 1u) << result.dump();
    const json& record = result["korvan-a16"];
    // Two interfaces from USB and one network answer make three, in the order of the methods.
    ASSERT_EQ(record["connections"].size(), 3u);
    EXPECT_EQ(record["connections"][0]["id"], "uart-cli");
    EXPECT_EQ(record["connections"][1]["id"], "uart-fpgaflash");
    const json& net = record["connections"][2];
    EXPECT_EQ(net["id"], "net-discovery");
    EXPECT_EQ(net["status"], "ok");
    EXPECT_EQ(net["hint"], "Looking for network devices...");
    EXPECT_EQ(net["params"]["ip"], "127.0.0.1");
    EXPECT_EQ(net["params"]["hostname"], "dante-a16.local.");

    json_utils::Variables variables;
    // False means that no connection id occurred twice, so the variables are unambiguous.
    EXPECT_FALSE(discovery::take_variables(record, variables));
    EXPECT_EQ(variables["$IP"], "127.0.0.1");
    EXPECT_EQ(variables["$HOSTNAME"], "127.0.0.1");  // the name as its answer resolved it

    // The catalog's own entry checks that the device still answers.
    json unused;
    EXPECT_TRUE(discovery::connection_check(net, 1000, unused));
}

TEST_F(NetworkDiscovery, DifferentModelsStaySeparateAndUnknownModelsAreEmpty) {
    KORVAN_REQUIRE_NETNS();
    MdnsResponder first(kService,
                        {MdnsInstance{"dev1", "dev1.local.", 4440, {"mf=Korvan", "model=B8"}}});
    MdnsResponder second(kService,
                         {MdnsInstance{"dev2", "dev2.local.", 4441, {"mf=Korvan", "model=ZZ9"}}});
    // This answer has a known model but the wrong "mf", so it must leave no trace, not even in the
    // record for unknown models.
    MdnsResponder foreign(kService,
                          {MdnsInstance{"dev3", "dev3.local.", 4442, {"mf=Other", "model=B8"}}});
    ASSERT_TRUE(first.wait_ready()) << first.errors();
    ASSERT_TRUE(second.wait_ready()) << second.errors();
    ASSERT_TRUE(foreign.wait_ready()) << foreign.errors();
    korvan::lab::KorvanDeviceOptions options;
    options.cli.id_record = {{"model", "korvan-a16"}};
    korvan::lab::KorvanDevice device(options);

    const json result = run_all({kUsbMethod, kNetMethod});
    // The three records are the USB device, the B8 module and the module with the unknown model
    // "ZZ9", which is filed under the empty key.
    ASSERT_EQ(result.size(), 3u) << result.dump();
    // Two connections mean that the USB record took nothing from the network answers of other
    // models.
    EXPECT_EQ(result["korvan-a16"]["connections"].size(), 2u);
    EXPECT_EQ(result["korvan-b8"]["connections"][0]["params"]["hostname"], "dev1.local.");
    EXPECT_EQ(result[""]["model"], "");
    EXPECT_EQ(result[""]["connections"][0]["params"]["hostname"], "dev2.local.");
}

TEST_F(NetworkDiscovery, NothingAnswering) {
    KORVAN_REQUIRE_NETNS();
    json method = kNetMethod;
    method["params"]["timeout"] = 200;
    // Without "max_timeout" the method has just its shortened "timeout" of 200 to go by.
    method["params"].erase("max_timeout");
    // A probe that finds nothing gives null, not an empty object; discover_all relies on skipping
    // such results.
    EXPECT_TRUE(discovery::probe_for_devices(method, m_repo).is_null());
    json unused;
    EXPECT_FALSE(discovery::connection_check(method, 1000, unused));
}

// Another host on the link (127.0.0.2) answers the query, with its own telnet
// listener on the port the catalog names. Whatever it claims, the module's
// login never reaches it: an answer for another address and a host outside
// ".local" are refused, and beside the real module a second answer of the
// same model makes the record ambiguous, so that no check logs in anywhere.
TEST(NetworkDiscoveryTrust, AnotherHostOnTheLinkNeverReceivesTheLogin) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::LoginTrap trap("127.0.0.2");
    const std::string password = "s3cret-Pa55";
    struct Case {
        const char* name;
        std::string host;
        std::vector<uint8_t> address;
        bool with_the_real_module;
        size_t devices;  // records probe_network_devices finds
    };
    // The first two answers have to be dropped outright, giving 0 records. The third is valid in
    // itself, so together with the real module it gives 2, and the ambiguity has to stop the
    // login.
    const std::vector<Case> cases = {
        {"it answers for the module's address", "dante-a16.local", {127, 0, 0, 1}, false, 0},
        {"it names a host on the internet", "evil.example.com", {127, 0, 0, 2}, false, 0},
        {"it answers for itself beside the module", "dante-a16.local", {127, 0, 0, 2}, true, 2},
    };
    // A catalog may name the login's host by either variable, and both have to stay unset when the
    // answers conflict.
    for (const std::string host_variable : {"$IP", "$HOSTNAME"}) {
        json a16 = {{"connections",
                     {{{"id", "net-discovery"},
                       {"params", {{"TXT", {{"mf", "Korvan"}, {"model", "A16(-.*)?"}}}}}},
                      {{"id", "telnet-danteflash"},
                       {"description", "Network"},
                       {"params",
                        {{"hostname", host_variable},
                         {"port", std::to_string(trap.port())},
                         {"username", "root"},
                         {"password", password},
                         {"tftp_port", "0"},
                         {"timeout", "2000"}}}}}}};
        auto client = std::make_shared<CurlClient>();
        Repo repo;
        repo.load(client, {{"devices", {{"korvan-a16", a16}}}}, 2, true);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + host_variable);
            // Declared outside the condition so that the real module keeps answering through both
            // probes below.
            std::unique_ptr<MdnsResponder> real;
            if (c.with_the_real_module) {
                real = std::make_unique<MdnsResponder>(
                    kService, std::vector<MdnsInstance>{MdnsInstance{
                                  "dev1", "dante-a16.local.", 4440, {"mf=Korvan", "model=A16"}}});
                ASSERT_TRUE(real->wait_ready()) << real->errors();
            }
            korvan::test::ScriptedMdnsResponder hostile(korvan::test::a16_reply(c.host, c.address),
                                                        5353, "127.0.0.2");
            korvan::test::LogCapture log;
            // This counts records before they are filed by model; probe_for_devices below puts
            // both answers under the one key "korvan-a16".
            EXPECT_EQ(discovery::probe_network_devices(kNetMethod, repo).size(), c.devices);
            const json result = discovery::probe_for_devices(kNetMethod, repo);
            // What the "devices" command and the wizard do with each record.
            if (result.is_object()) {
                for (const auto& [model, record] : result.items()) {
                    json_utils::Variables variables;
                    EXPECT_TRUE(discovery::take_variables(record, variables)) << record.dump();
                    // With $IP absent, the telnet entry keeps its template text as host, and the
                    // check has no address to connect to.
                    EXPECT_EQ(variables.count("$IP"), 0u);
                    json required = discovery::required_connections(repo, record);
                    // A check may write what it learns into the device record, so it gets a copy;
                    // the result itself is const.
                    json device = record;
                    // The list of missing connections is ignored here: the trap and the log decide
                    // whether the test passes.
                    discovery::check_required(
                        required, variables, [&](const json& connection, const std::string&) {
                            return discovery::connection_check(connection, 1000, device);
                        });
                }
            }
            // Counting connections is the stronger test, since a connection without a login would
            // already be wrong. The password is looked for in the log as well, because a failed
            // check could have written it there.
            EXPECT_EQ(trap.connections(), 0);
            EXPECT_EQ(trap.received().find(password), std::string::npos);
            EXPECT_EQ(log.text().find(password), std::string::npos);
        }
    }
}

// A rack of four modules of one model: four records, each with the host it
// announced and the address it answered from. A host that answers for one
// of them from elsewhere adds nothing, and takes no module's place.
TEST_F(NetworkDiscovery, EachModuleOfOneModelIsARecordOfItsOwn) {
    KORVAN_REQUIRE_NETNS();
    std::vector<std::unique_ptr<korvan::test::ScriptedMdnsResponder>> modules;
    // Each k from 2 to 5 gets a responder that is bound to the address it announces: for k = 3,
    // "dante-3.local" at 127.0.0.3.
    for (uint8_t k = 2; k <= 5; ++k) {
        const std::string address = "127.0.0." + std::to_string(k);
        modules.push_back(std::make_unique<korvan::test::ScriptedMdnsResponder>(
            korvan::test::a16_reply("dante-" + std::to_string(k) + ".local", {127, 0, 0, k}), 5353,
            address.c_str()));
    }
    korvan::test::ScriptedMdnsResponder impostor(
        korvan::test::a16_reply("dante-2.local", {127, 0, 0, 2}), 5353, "127.0.0.9");
    // The flat list is needed here: filed by model, four modules of one model would share a single
    // key.
    const json found = discovery::probe_network_devices(kNetMethod, m_repo);
    std::vector<std::string> seen;
    for (const json& record : found) {
        EXPECT_EQ(record.at("model"), "korvan-a16");
        ASSERT_EQ(record.at("connections").size(), 1u) << record.dump();
        const json& params = record["connections"][0]["params"];
        seen.push_back(params.at("hostname").get<std::string>() + " " +
                       params.at("ip").get<std::string>());
    }
    // The modules may answer in any order, so the pairs are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"dante-2.local. 127.0.0.2", "dante-3.local. 127.0.0.3",
                                        "dante-4.local. 127.0.0.4", "dante-5.local. 127.0.0.5"}));
}

}  // namespace
