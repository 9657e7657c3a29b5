/*
 * Checks that json_utils::fill_variables replaces variable names inside JSON string values and
 * leaves keys, numbers, null and unknown names as they are. Each case holds its input and expected
 * output as JSON text; one loop parses both, calls the function and compares the results. The same
 * loop then checks that the input value was not modified.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/json_utils.h"

namespace {

using nlohmann::json;

TEST(CatalogVariables, FillVariables) {
    const json_utils::Variables both = {{"$HOSTNAME", "dante-1.local"}, {"$IP", "127.0.0.1"}};
    // With no entry for $HOSTNAME, that name must stay in the text while $IP is still replaced.
    const json_utils::Variables ip_only = {{"$IP", "127.0.0.1"}};
    struct Case {
        const char* value;
        json_utils::Variables variables;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {R"j({"host": "$HOSTNAME", "n": 5, "list": ["$IP", null, true]})j",
         {},
         R"j({"host": "$HOSTNAME", "n": 5, "list": ["$IP", null, true]})j"},
        {R"j({"params": {"cmd": "ping $HOSTNAME ($IP)"}})j", both,
         R"j({"params": {"cmd": "ping dante-1.local (127.0.0.1)"}})j"},
        {R"j({"params": {"cmd": "ping $HOSTNAME ($IP)"}})j", ip_only,
         R"j({"params": {"cmd": "ping $HOSTNAME (127.0.0.1)"}})j"},
        // Keys are never substituted.
        {R"j({"$IP": "$IP"})j", ip_only, R"j({"$IP": "127.0.0.1"})j"},
        // No word boundary: "$IPX" keeps its "X".
        {R"j(["$IPX", "$IP$IP"])j", ip_only, R"j(["127.0.0.1X", "127.0.0.1127.0.0.1"])j"},
        // A value naming a variable later in name order is substituted again.
        {R"j("$HOSTNAME")j",
         {{"$HOSTNAME", "$IP-host"}, {"$IP", "127.0.0.1"}},
         R"j("127.0.0.1-host")j"},
        // A value is inserted as it is, "$" sequences included.
        {R"j({"host": "$HOSTNAME"})j",
         {{"$HOSTNAME", "evil$&$'$`$1$$"}},
         R"j({"host": "evil$&$'$`$1$$"})j"},
        {R"j("$IP")j", ip_only, R"j("127.0.0.1")j"},
        {"42", ip_only, "42"},
        {"null", ip_only, "null"},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.value);
        // Parsed values are compared, so spacing and key order do not matter but types do: 42 must
        // stay a number.
        EXPECT_EQ(json_utils::fill_variables(value, c.variables), json::parse(c.expected))
            << c.value;
        EXPECT_EQ(value, json::parse(c.value)) << "input changed: " << c.value;
    }
}

}  // namespace
