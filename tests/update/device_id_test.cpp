// Which connected device an ID given by the user names.
#include <gtest/gtest.h>

#include "update/device_id.h"

namespace {

using nlohmann::json;

json usb_device(const std::string& base, const std::string& serial) {
    json record = {{"model", "Korvan Lab KL-1"}, {"connections", json::array()}};
    for (const char letter : {'A', 'B'}) {
        json params = {{"location", "loc:0000" + base + (letter == 'A' ? "1" : "2")}};
        if (!serial.empty())
            params["serial"] = serial + letter;
        record["connections"].push_back({{"id", "uart"}, {"params", params}});
    }
    return record;
}

TEST(DeviceId, TableOfCases) {
    const json devices = {usb_device("210", "FT5KORV1"),
                          usb_device("220", "FT5KORV12"),
                          usb_device("230", ""),
                          // found on the network only
                          {{"model", "Korvan A16"},
                           {"connections", {{{"id", "mdns"}, {"params", {{"hostname", "a16"}}}}}}}};
    struct Case {
        std::string id;
        std::vector<std::size_t> named;
    } cases[] = {
        {"loc:00002101", {0}},  // interface A
        {"loc:00002202", {1}},  // interface B
        {"LOC:0000230a", {}},   // no such location
        {"loc:00002301", {2}},
        {"Loc:00002301", {2}},  // letters in either case
        {"FT5KORV1", {0}},      // the chip: not FT5KORV12
        {"ft5korv1b", {0}},     // one interface
        {"FT5KORV12", {1}},
        {"FT5KORV", {}},
        {"FT5KORV1C", {}},  // the chip has no third interface listed
        {"a16", {}},        // host names do not name a device
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(korvan::update::devices_named(devices, c.id), c.named);
    }
    EXPECT_EQ(korvan::update::device_ids(devices[0]),
              (std::vector<std::string>{"loc:00002101", "loc:00002102", "FT5KORV1A", "FT5KORV1B"}));
}

}  // namespace
