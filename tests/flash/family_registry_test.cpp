// The registry of device families: who programs which method and checks
// which connection, and that two families never claim the same one.
#include "flash/family_registry.h"

#include <gtest/gtest.h>

#include "flash/dante/dante_family.h"
#include "flash/spi/fpga_family.h"
#include "flash/stm32/stm32_family.h"

namespace {

using korvan::flash::DeviceFamily;
using korvan::flash::family_registry;
using korvan::flash::FamilyRegistry;
using korvan::flash::ParameterError;
using nlohmann::json;

TEST(FamilyRegistry, EachMethodAndConnectionHasOneFamily) {
    const FamilyRegistry& registry = family_registry();
    const struct {
        const char* method;
        const char* connection;
        const DeviceFamily* family;
    } product[] = {
        {"danteflasher", "telnet-danteflash", &korvan::flash::dante_family()},
        {"fpgaflasher", "uart-fpgaflash", &korvan::flash::fpga_family()},
        {"stm32flasher", "uart-cli", &korvan::flash::stm32_family()},
    };
    for (const auto& p : product) {
        EXPECT_EQ(registry.for_method(p.method), p.family) << p.method;
        EXPECT_EQ(registry.for_connection(p.connection), p.family) << p.connection;
    }
    // Names are exact: a different case or a typo finds nothing.
    for (const char* wrong : {"fpgaFlasher", "FPGAFLASHER", "fpgaflasher ", ""})
        EXPECT_EQ(registry.for_method(wrong), nullptr) << wrong;
    for (const char* wrong : {"uart-fpgaflsh", "UART-CLI", "net-discovery", "uart-*"})
        EXPECT_EQ(registry.for_connection(wrong), nullptr) << wrong;
    // Every method and id of the whole registry belongs to one family.
    std::map<std::string, int> seen;
    for (const DeviceFamily* family : registry.families()) {
        for (const auto& method : family->methods())
            EXPECT_EQ(++seen["method " + method], 1) << method;
        for (const auto& id : family->connection_ids())
            EXPECT_EQ(++seen["id " + id], 1) << id;
    }
    EXPECT_THROW(FamilyRegistry({&korvan::flash::fpga_family(), &korvan::flash::fpga_family()}),
                 std::logic_error);
}

// Before discovery a family reads only what the catalog gives; a value that
// is there but wrong is refused naming the parameter and the method.
TEST(FamilyRegistry, CatalogParametersAreCheckedAsFarAsTheCatalogGivesThem) {
    const struct {
        const char* method;
        json params;          // null: no "params" at all
        const char* refused;  // part of the message; null: accepted
    } cases[] = {
        {"fpgaflasher", nullptr, nullptr},
        {"fpgaflasher", {{"vid", "0x0403"}, {"pid", "0x6010"}, {"interface", "2"}}, nullptr},
        {"fpgaflasher", {{"interface", "*"}}, nullptr},
        {"fpgaflasher", {{"spi_transport", "turbo"}}, "\"spi_transport\" must be"},
        {"stm32flasher", {{"vid", "usb"}}, "\"vid\" for method stm32flasher"},
        {"stm32flasher", {{"interface", "9"}}, "\"interface\" for method stm32flasher"},
        {"danteflasher", {{"hostname", "$HOSTNAME"}, {"port", "23"}}, nullptr},
        {"danteflasher", {{"port", "telnet"}}, "\"port\" for method danteflasher"},
        {"danteflasher", {{"timeout", 20000}}, "\"timeout\" must be a decimal number"},
    };
    for (const auto& c : cases) {
        json connection = {{"id", "x"}};
        if (!c.params.is_null())
            connection["params"] = c.params;
        const DeviceFamily* family = family_registry().for_method(c.method);
        ASSERT_NE(family, nullptr);
        try {
            family->check_parameters(c.method, connection, false);
            EXPECT_EQ(c.refused, nullptr) << c.method << " " << connection.dump();
        } catch (const ParameterError& e) {
            ASSERT_NE(c.refused, nullptr) << c.method << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
        }
    }
}

}  // namespace
