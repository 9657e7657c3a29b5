// The checks of a chosen device and the questions they lead to, as both
// faces get them: what is asked, what each answer does to the connections.
#include "update/device_checks.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "transfer/curl_client.h"

namespace {

using korvan::update::Answer;
using korvan::update::check_device;
using korvan::update::Questions;
using nlohmann::json;

// One model that needs its USB line and its Dante module.
json catalog() {
    // The key "m" is what a device's "model" must hold to get these two connections. Their order
    // matters as well, since the tests expect USB to be checked before Dante.
    return {{"toolname", "Test"},
            {"devices",
             {{"m",
               {{"connections", json::array({{{"id", "usb"}, {"description", "USB"}},
                                             {{"id", "dante"}, {"description", "Dante"}}})}}}}}};
}

// Runs check_device against the small catalog and records what it asked and what it checked.
// GoogleTest builds a new fixture for each test, so both records start empty; a test that checks
// more than once has to clear them itself.
class DeviceChecks : public ::testing::Test {
protected:
    void SetUp() override { m_repo.load(std::make_shared<CurlClient>(), catalog(), 2, true); }

    // What was asked while checking `device` with only the connections in
    // `up` established, each question answered with `answer` (none: no callback).
    std::optional<Answer> check(json& device, const std::vector<std::string>& up,
                                std::optional<Answer> answer) {
        Questions questions;
        // Without an answer both callbacks stay unset, which stands for a run where nobody can be
        // asked.
        if (answer) {
            // The callbacks hold references to this call's parameters and to the fixture, so they
            // must not outlive check(); the Questions object holding them is local for that
            // reason.
            questions.unidentified = [&] {
                asked.push_back("unidentified");
                return *answer;
            };
            questions.missing_connections = [&](const std::string& missing) {
                asked.push_back("missing:" + missing);
                return *answer;
            };
        }
        return check_device(m_repo, device, {}, questions,
                            [&](const json& connection, const std::string& description) {
                                // Recorded before the result is known, so a connection that fails
                                // is listed too. The list holds descriptions, while `up` is
                                // matched by id.
                                checked.push_back(description);
                                const std::string id = connection["id"];
                                return std::find(up.begin(), up.end(), id) != up.end();
                            });
    }

    Repo m_repo;
    std::vector<std::string> asked;
    std::vector<std::string> checked;
};

TEST_F(DeviceChecks, QuestionsAndWhatEachAnswerLeaves) {
    struct Case {
        const char* name;
        std::vector<std::string> up;
        std::optional<Answer> answer;  // to every question
        // No value means that no question was needed and the update can go on; it differs from
        // Cancel, which is also the result when something is missing and nobody can be asked.
        std::optional<Answer> result;
        std::vector<std::string> asked;
        const char* dante_status;
    } cases[] = {
        {"all established", {"usb", "dante"}, Answer::Cancel, std::nullopt, {}, "ok"},
        {"missing, ignored",
         {"usb"},
         Answer::Ignore,
         Answer::Ignore,
         {"missing:\n- Dante"},
         "ignored"},
        {"missing, retried",
         {"usb"},
         Answer::Retry,
         Answer::Retry,
         {"missing:\n- Dante"},
         "failed"},
        {"missing, nobody to ask", {"usb"}, std::nullopt, Answer::Cancel, {}, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        checked.clear();
        // The device starts with no connections, so the statuses read below come from entries that
        // check_device adds from the catalog.
        json device = {{"model", "m"}, {"connections", json::array()}};
        EXPECT_EQ(check(device, c.up, c.answer), c.result);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(checked, (std::vector<std::string>{"USB", "Dante"}));
        EXPECT_EQ(connection_status(device["connections"], "usb"), "ok");
        // Only Ignore turns the failed status into "ignored"; after Retry or Cancel it stays
        // "failed".
        EXPECT_EQ(connection_status(device["connections"], "dante"), c.dante_status);
    }
}

TEST_F(DeviceChecks, AnUnidentifiedDeviceIsAskedAboutAndNothingIsChecked) {
    json device = {{"model", ""}, {"connections", json::array({{{"id", "usb"}}})}};
    // A full copy, so the comparison at the end would catch a status or connection added to the
    // device.
    const json before = device;
    EXPECT_EQ(check(device, {"usb", "dante"}, Answer::Ignore), Answer::Ignore);
    EXPECT_EQ(asked, (std::vector<std::string>{"unidentified"}));
    EXPECT_TRUE(checked.empty());
    EXPECT_EQ(device, before);
}

TEST_F(DeviceChecks, ACheckThatThrowsKeepsWhatWasCheckedBeforeIt) {
    json device = {{"model", "m"}};
    EXPECT_THROW(check_device(m_repo, device, {}, {},
                              [](const json& connection, const std::string&) {
                                  // USB comes first and succeeds, so the exception arrives with
                                  // one result already stored and one still to come.
                                  if (connection["id"] == "dante")
                                      throw std::runtime_error("stopped by the user");
                                  return true;
                              }),
                 std::runtime_error);
    EXPECT_EQ(connection_status(device["connections"], "usb"), "ok");
    // The interrupted connection reads "unknown" and not "failed", since its check never gave a
    // result.
    EXPECT_EQ(connection_status(device["connections"], "dante"), "unknown");
}

}  // namespace
