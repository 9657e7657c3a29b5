// A device record fit for the screen: no login name or password left in it.
#include <gtest/gtest.h>

#include "update/without_credentials.h"

namespace {

using nlohmann::json;

TEST(WithoutCredentials, LoginsGoEverythingElseStays) {
    const json device = {
        {"model", "M"},
        {"fpga", {{"fw", "1.0.0"}}},
        {"connections",
         {{{"id", "telnet"},
           {"status", "ok"},
           {"params", {{"hostname", "h"}, {"username", "root"}, {"password", "secret"}}}},
          {{"id", "uart"}, {"params", {{"location", "loc:00002101"}}}},
          {{"id", "bare"}},
          "not a connection"}}};
    json expected = device;
    expected["connections"][0]["params"] = {{"hostname", "h"}};
    EXPECT_EQ(korvan::update::without_credentials(device), expected);
    // Records without connections come back as they were.
    for (const json& other : {json{{"model", ""}}, json(), json{{"connections", "x"}}})
        EXPECT_EQ(korvan::update::without_credentials(other), other);
}

}  // namespace
