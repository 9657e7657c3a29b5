/*
 * Checks how a connection and a component, both JSON, become a concrete flasher: the component's
 * method picks the class, and the connection's params configure it. Small builders supply
 * parameter sets that work as they stand, and the tests alter one entry at a time, so a failure
 * points at that entry. Results are checked by run-time type, by the flasher's own fields or by
 * the exception's text. No test here calls flash(), so the addresses and locations need no device
 * behind them.
 */
#include "flash/flasher_factory.h"

#include <gtest/gtest.h>

#include "flash/dante/dante_flasher.h"
#include "flash/dummy_flasher.h"
#include "flash/spi/fpga_flasher.h"
#include "flash/stm32/stm32_flasher.h"

namespace {

using nlohmann::json;

// Number forms differ on purpose of the parameter: `timeout` must be a decimal string, while
// `tftp_port` is accepted as a plain number.
json dante_params() {
    return {{"hostname", "127.0.0.1"}, {"port", "2323"},    {"username", "root"},
            {"password", "pw"},        {"tftp_port", 6969}, {"timeout", "5000"}};
}
// Both spellings of an id appear here: `vid` as hexadecimal text and `pid` as a number, where
// 24592 is 0x6010.
json ftdi_params() {
    return {{"vid", "0x0403"}, {"pid", 24592}, {"interface", "2"}, {"location", "loc:00000102"}};
}
json connection(json params) {
    return {{"id", "x"}, {"params", std::move(params)}};
}
// Takes JSON rather than a string so that a test can also pass a method that is a number or null.
json component(json method) {
    return {{"method", std::move(method)}, {"description", "c"}};
}

TEST(FlasherFactory, MethodChoosesTheFlasher) {
    auto dante =
        FlasherFactory::create_flasher(connection(dante_params()), component("danteflasher"));
    EXPECT_NE(dynamic_cast<DanteFlasher*>(dante.get()), nullptr);
    auto fpga = FlasherFactory::create_flasher(connection(ftdi_params()), component("fpgaflasher"));
    EXPECT_NE(dynamic_cast<FpgaFlasher*>(fpga.get()), nullptr);
    auto stm32 =
        FlasherFactory::create_flasher(connection(ftdi_params()), component("stm32flasher"));
    EXPECT_NE(dynamic_cast<Stm32Flasher*>(stm32.get()), nullptr);
    // The dummy family registers its own method (in lab and test programs).
    auto dummy = FlasherFactory::create_flasher(json::object(), component("dummyflasher"));
    // An empty connection is enough here: the dummy needs neither an id nor params.
    EXPECT_NE(dynamic_cast<DummyFlasher*>(dummy.get()), nullptr);
    // A name no family programs never becomes a flasher, simulated or not.
    for (const json& m :
         {json("netflash"), json(3), json(nullptr), json("DanteFlasher"), json("fpgaFlasher")}) {
        try {
            FlasherFactory::create_flasher(connection(ftdi_params()), component(m));
            ADD_FAILURE() << m.dump() << ": a flasher was built";
        } catch (const std::runtime_error& e) {
            // A string is quoted as it stands, anything else as its JSON text, so 3 gives "3" and
            // null gives "null". Using dump() on a string would add a second pair of quotes.
            EXPECT_EQ(std::string(e.what()), "No device family programs method \"" +
                                                 (m.is_string() ? m.get<std::string>() : m.dump()) +
                                                 "\"");
        }
    }
}

TEST(FlasherFactory, FpgaFlasherTransportComesFromTheConnection) {
    const struct {
        json value;  // null: parameter absent
        FtdiFlash::Transport expect;
    } cases[] = {{nullptr, FtdiFlash::Transport::fast},
                 {"fast", FtdiFlash::Transport::fast},
                 {"compatible", FtdiFlash::Transport::compatible}};
    for (const auto& c : cases) {
        json p = ftdi_params();
        // Null in the table means the key is left out altogether, which must select the fast
        // transport by default.
        if (!c.value.is_null())
            p["spi_transport"] = c.value;
        auto flasher = FlasherFactory::create_flasher(connection(p), component("fpgaflasher"));
        auto* fpga = dynamic_cast<FpgaFlasher*>(flasher.get());
        ASSERT_NE(fpga, nullptr);
        EXPECT_EQ(fpga->m_transport, c.expect) << c.value.dump();
    }
}

TEST(FlasherFactory, DelaysAreReadForEveryMethod) {
    for (const char* method : {"danteflasher", "fpgaflasher", "stm32flasher", "dummyflasher"}) {
        // Only the Dante flasher needs network parameters; the dummy gets the FTDI set as well,
        // merely as an object to hold the delays.
        json p = std::string(method) == "danteflasher" ? dante_params() : ftdi_params();
        auto plain = FlasherFactory::create_flasher(connection(p), component(method));
        EXPECT_EQ(plain->m_delay_before, 0u) << method;
        EXPECT_EQ(plain->m_delay_after, 0u) << method;
        // Delays are given as decimal strings; a JSON number is refused, as the `delay_before`
        // case in the next test shows.
        p["delay_before"] = "1500";
        p["delay_after"] = "20";
        auto delayed = FlasherFactory::create_flasher(connection(p), component(method));
        EXPECT_EQ(delayed->m_delay_before, 1500u) << method;
        EXPECT_EQ(delayed->m_delay_after, 20u) << method;
    }
}

TEST(FlasherFactory, BadOrMissingParametersThrowNamingTheProblem) {
    struct Case {
        const char* method;
        json params;
        const char* expect;  // part of the message
    };
    // The same value as in the working set, 5000, but as a number: only its JSON type makes it
    // wrong.
    json p_timeout_number = dante_params();
    p_timeout_number["timeout"] = 5000;
    json p_timeout_negative = dante_params();
    p_timeout_negative["timeout"] = "-1";
    json p_no_password = dante_params();
    p_no_password.erase("password");
    json p_no_location = ftdi_params();
    p_no_location.erase("location");
    json p_vid_text = ftdi_params();
    p_vid_text["vid"] = "usb";
    json p_delay_number = ftdi_params();
    p_delay_number["delay_before"] = 100;
    json p_transport_unknown = ftdi_params();
    p_transport_unknown["spi_transport"] = "turbo";
    // Each fragment is enough to tell which check refused the value. The last one is the JSON
    // library's own wording for a type mismatch, not a message that names the parameter.
    const Case cases[] = {
        {"fpgaflasher", p_transport_unknown, "\"spi_transport\" must be"},
        {"danteflasher", p_timeout_number, "\"timeout\" must be a decimal number"},
        {"danteflasher", p_timeout_negative, "decimal number"},
        {"danteflasher", p_no_password, "\"password\""},
        {"fpgaflasher", p_no_location, "\"location\""},
        {"stm32flasher", p_vid_text, "\"vid\" for method stm32flasher must be a whole number"},
        {"fpgaflasher", p_delay_number, "type must be string"},
    };
    for (const auto& c : cases) {
        try {
            FlasherFactory::create_flasher(connection(c.params), component(c.method));
            // Caught as std::exception because the JSON library's exceptions do not derive from
            // std::runtime_error, and the delay case ends in one of them.
            ADD_FAILURE() << c.method << " " << c.params.dump() << ": no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos)
                << c.method << ": " << e.what();
        }
    }
}

TEST(FlasherFactory, ComponentWithoutMethodOrConnectionWithoutParamsFails) {
    // The type matters here: a JSON library exception escaping from a lookup of the absent key
    // would not satisfy std::runtime_error.
    EXPECT_THROW(FlasherFactory::create_flasher(connection(ftdi_params()), json{{"file", "x"}}),
                 std::runtime_error);
    EXPECT_THROW(
        FlasherFactory::create_flasher(json{{"id", "uart-fpgaflash"}}, component("fpgaflasher")),
        std::runtime_error);
}

}  // namespace
