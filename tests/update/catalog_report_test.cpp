// The catalog checked against the registered device families: which
// components cannot be updated, and how the report names them.
#include "update/catalog_report.h"

#include <gtest/gtest.h>

namespace {

using korvan::update::CatalogReport;
using korvan::update::unusable_components;
using korvan::update::unusable_text;
using nlohmann::json;

// Builds the smallest catalog that can be checked: model "M" with one package "2.0" and one
// component "part". These names return in the expected message, so a change here must be made
// there too.
json model_with(const json& entry, const json& connections) {
    return {{"devices",
             {{"M",
               {{"connections", connections},
                {"firmware", {{"2.0", {{"components", {{"part", json::array({entry})}}}}}}}}}}}};
}

TEST(CatalogCheck, ComponentsNoFamilyCanUpdateAreNamedWithTheReason) {
    const json fpga_connection = {{"id", "uart-fpgaflash"},
                                  {"params", {{"vid", "0x0403"}, {"interface", "2"}}}};
    // A component is refused for its method, for its connection or for a parameter of that
    // connection. A value that is not text is still quoted in the reason, as with the number 3. A
    // missing method is no finding.
    const struct {
        const char* name;
        json entry;
        json connections;
        const char* reason;  // empty: the component can be updated
    } cases[] = {
        {"known",
         {{"method", "fpgaflasher"}, {"connection", "uart-fpgaflash"}},
         json::array({fpga_connection}),
         ""},
        {"misspelled method",
         {{"method", "fpgaFlasher"}, {"connection", "uart-fpgaflash"}},
         json::array({fpga_connection}),
         "no device family programs method \"fpgaFlasher\""},
        {"method no text",
         {{"method", 3}, {"connection", "uart-fpgaflash"}},
         json::array({fpga_connection}),
         "no device family programs method \"3\""},
        {"misspelled connection",
         {{"method", "fpgaflasher"}, {"connection", "uart-fpgaflsh"}},
         json::array({fpga_connection}),
         "no device family checks connection \"uart-fpgaflsh\""},
        {"discovery's own connection",
         {{"method", "dummyflasher"}, {"connection", "net-discovery"}},
         json::array(),
         ""},
        {"wrong parameter",
         {{"method", "fpgaflasher"}, {"connection", "uart-fpgaflash"}},
         json::array({{{"id", "uart-fpgaflash"}, {"params", {{"spi_transport", "turbo"}}}}}),
         "\"spi_transport\" must be \"fast\" or \"compatible\", not \"turbo\""},
        // What only the run can tell is left to it.
        {"no method", {{"connection", "uart-cli"}}, json::array(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = unusable_components(
            model_with(c.entry, c.connections),
            [](const std::string& model) { return "https://catalog.example/" + model + ".json"; });
        if (std::string(c.reason).empty()) {
            // The streamed text is evaluated only when the check fails, so at(0) is not reached on
            // an empty list, where it would throw.
            EXPECT_TRUE(found.empty()) << unusable_text(found.at(0));
            continue;
        }
        // Ends the test if the count is wrong, because the lines below index the first element.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(unusable_text(found[0]),
                  std::string("https://catalog.example/M.json: model \"M\", package 2.0, "
                              "component \"part\" cannot be updated: ") +
                      c.reason);
        // Filled by hand, with the model listed as present, so the single unusable component is
        // what makes the report neither usable nor complete.
        CatalogReport report;
        report.models = {"M"};
        report.unusable = found;
        EXPECT_FALSE(report.usable());
        EXPECT_FALSE(report.complete());
        EXPECT_NE(korvan::update::catalog_report_text(report).find("catalog error: " +
                                                                   unusable_text(found[0])),
                  std::string::npos);
    }
}

}  // namespace
