// "devices" with another host on the link answering the network discovery:
// the catalog's Dante login never reaches it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_run.h"
#include "discovery/login_trap.h"
#include "mdns/dns_message.h"
#include "platform/mdns/a16_reply.h"
#include "platform/mdns/dns_packet_builder.h"
#include "platform/mdns/mdns_test_responder.h"
#include "platform/mdns/scripted_mdns_responder.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"

namespace {

using korvan::test::cli::CliRun;
using nlohmann::json;

// The same constant goes into the catalog and into the searches below, so a changed value keeps
// both sides in step.
const std::string kPassword = "s3cret-Pa55";

// A catalog that finds its devices on the network only and checks their
// Dante login at `host` (a template variable) on `port`.
std::string network_catalog(const std::string& host, int port) {
    // Brace depth decides the JSON type here: a list made up only of string-keyed pairs becomes an
    // object, and one more pair of braces around it makes an array, as for autoconnect and
    // connections. The empty pages and firmware are spelled out because bare braces would give
    // null.
    const json catalog = {{"toolname", "network trust"},
                          {"pages", json::array()},
                          {"autoconnect",
                           {{{"id", "net-discovery"},
                             {"description", "Network"},
                             {"type", "mdns"},
                             {"params",
                              {{"SRV", "_netaudio-cmc._udp.local."},
                               {"TXT", {{"mf", "Korvan"}}},
                               {"timeout", "800"},
                               {"max_timeout", "800"}}}}}},
                          {"devices",
                           {{"korvan-a16",
                             {{"connections",
                               {{{"id", "net-discovery"},
                                 {"description", "Network"},
                                 {"params", {{"TXT", {{"mf", "Korvan"}, {"model", "A16"}}}}}},
                                {{"id", "telnet-danteflash"},
                                 {"description", "Dante module"},
                                 {"params",
                                  {{"hostname", host},
                                   {"port", std::to_string(port)},
                                   {"username", "root"},
                                   {"password", kPassword},
                                   {"tftp_port", "0"},
                                   {"timeout", "2000"}}}}}},
                              {"firmware", json::object()}}}}}};
    return catalog.dump(2);
}

TEST(CliNetworkTrust, DevicesNeverSendsTheLoginToAnotherHost) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::LoginTrap trap("127.0.0.2");
    korvan::test::TempDir dir("korvan-trust");
    struct Case {
        const char* name;
        std::string host;
        std::vector<uint8_t> address;
        bool with_the_real_module;
    };
    const std::vector<Case> cases = {
        {"it answers for the module's address", "dante-a16.local", {127, 0, 0, 1}, false},
        {"it names a host on the internet", "evil.example.com", {127, 0, 0, 2}, false},
        {"it answers for itself beside the module", "dante-a16.local", {127, 0, 0, 2}, true},
    };
    for (const std::string variable : {"$IP", "$HOSTNAME"}) {
        // Dropping the dollar sign gives catalogIP.json and catalogHOSTNAME.json; each is written
        // once and serves all three cases.
        const auto catalog = dir.write("catalog" + variable.substr(1) + ".json",
                                       network_catalog(variable, trap.port()));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + variable);
            // Declared outside the branch so that the module keeps answering until the run is
            // over, and is gone before the next case.
            std::unique_ptr<korvan::test::MdnsResponder> real;
            if (c.with_the_real_module) {
                real = std::make_unique<korvan::test::MdnsResponder>(
                    "_netaudio-cmc._udp.local.",
                    std::vector<korvan::test::MdnsInstance>{
                        {"dev1", "dante-a16.local.", 4440, {"mf=Korvan", "model=A16"}}});
                // Without this wait the run could finish its discovery before the module answers,
                // and the check for both addresses would fail.
                ASSERT_TRUE(real->wait_ready()) << real->errors();
            }
            korvan::test::ScriptedMdnsResponder hostile(korvan::test::a16_reply(c.host, c.address),
                                                        5353, "127.0.0.2");
            CliRun run({"--lab-devices", "0", "--catalog", catalog.string(), "devices"});
            // The exit code is left unchecked, but the wait must come first, as the output files
            // are complete only once the program has ended.
            run.wait();
            EXPECT_EQ(trap.connections(), 0) << run.out() << run.err();
            EXPECT_EQ(trap.received().find(kPassword), std::string::npos);
            for (const std::string& text : {run.out(), run.err(), run.log()})
                EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
            // Only this case fixes what is listed; the other two check just the login and the
            // password.
            if (c.with_the_real_module) {
                // Both candidates are shown; neither is taken for the other.
                EXPECT_NE(run.out().find("127.0.0.1"), std::string::npos) << run.out();
                EXPECT_NE(run.out().find("127.0.0.2"), std::string::npos) << run.out();
            }
        }
    }
}

}  // namespace
