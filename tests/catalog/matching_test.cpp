/*
 * Runs the catalog's matching queries against small device sections written inline. The fixture
 * wraps such a section in a catalog and loads it into a Repo, and the tests then ask which
 * firmware packages fit a device record, which hardware keys a model's constraints use, and which
 * model an identifier belongs to. Table rows load again into the same Repo, so a load has to
 * replace the catalog before it. Queries can also change the catalog, by expanding a model's
 * includes or adding an unknown model, so the order of calls matters in those tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/repo.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace {

using nlohmann::json;

// GoogleTest builds a fresh fixture for every test, so each starts with an unloaded Repo. Within
// one test the Repo is shared by all rows and queries.
class Matching : public ::testing::Test {
protected:
    // Loads `devices` as the catalog's "devices" section, following only local includes.
    void load(const json& devices) {
        json catalog = {{"toolname", "Test"}, {"devices", devices}};
        // Includes are resolved to depth 2 at this point. A model's own "#include" lies deeper and
        // stays in place until a query needs that model, which DeviceEntryIsExpandedOnFirstUse
        // relies on.
        m_repo.load(m_client, catalog, 2, true);
    }

    // One model "M" with one package "1.0" whose only "fpga" file has `constraint`.
    void load_single(const json& constraint) {
        json file = {{"file", "file:///fw/fpga.bin"},
                     {"md5", std::string(32, '0')},
                     {"hw_constraint", constraint}};
        // In these nested braces a pair that starts with a string becomes an object member, while
        // {file} becomes an array of one, the component's list of files.
        load({{"M", {{"firmware", {{"1.0", {{"components", {{"fpga", {file}}}}}}}}}}});
    }

    // Tells whether the package from load_single survives for `device`. Its only file decides
    // this: if the constraint fails, the component and then the package are left empty and
    // dropped. The model is set on a copy, so table rows only describe hardware.
    bool fits(const json& device) {
        json record = device;
        record["model"] = "M";
        const json packages = m_repo.GetMatchingFirmwarePackages(record);
        // contains() is false for anything but an object, so without this check a null result
        // would pass for a constraint that failed.
        EXPECT_TRUE(packages.is_object());
        return packages.contains("1.0");
    }

    std::shared_ptr<CurlClient> m_client = std::make_shared<CurlClient>();
    Repo m_repo;
};

TEST_F(Matching, HardwareConstraints) {
    struct Case {
        const char* constraint;
        const char* device;
        bool fits;
    };
    // Only a known "hw" value can fail a constraint: a missing component, a missing "hw" or a null
    // one fits. With several values all must fit, so [2, 4] passes min 2 but fails max 3 because
    // of the 4. Limits and values are converted to int for min and max, "0x10" being 16, whereas
    // match compares the JSON values themselves: 3 equals 3.0 but not "3".
    const std::vector<Case> cases = {
        {R"({"fpga": {"min": 3}})", R"({"fpga": {"hw": 3}})", true},
        {R"({"fpga": {"min": 3}})", R"({"fpga": {"hw": "0x3"}})", true},
        {R"({"fpga": {"min": 3}})", R"({"fpga": {"hw": 2}})", false},
        {R"({"fpga": {"min": 3}})", R"({})", true},
        {R"({"fpga": {"min": 3}})", R"({"fpga": {"fw": "1.0"}})", true},
        {R"({"fpga": {"min": 3}})", R"({"fpga": {"hw": null}})", true},
        {R"({"fpga": {"min": 3}})", R"({"fpga": "hw"})", true},
        {R"({"fpga": {"min": "3"}})", R"({"fpga": {"hw": {"a": 2, "b": 5}}})", false},
        {R"({"fpga": {"max": 3}})", R"({"fpga": {"hw": [2, 4]}})", false},
        {R"({"fpga": {"min": 2}})", R"({"fpga": {"hw": [2, 4]}})", true},
        {R"({"fpga": {"max": "0x10"}})", R"({"fpga": {"hw": 16}})", true},
        {R"({"fpga": {"min": 1, "max": 2}})", R"({"fpga": {"hw": 3}})", false},
        {R"({"fpga": {"match": 3}})", R"({"fpga": {"hw": 3}})", true},
        {R"({"fpga": {"match": 3}})", R"({"fpga": {"hw": 3.0}})", true},
        {R"({"fpga": {"match": 3}})", R"({"fpga": {"hw": "3"}})", false},
        {R"({"dante": {"match": "DAN-1"}})", R"({"dante": {"hw": "DAN-1"}})", true},
        {R"({"dante": {"match": "DAN-1"}})", R"({"dante": {"hw": "DAN-2"}})", false},
        // Every constrained component has to fit.
        {R"({"fpga": {"min": 1}, "web": {"max": 1}})", R"({"fpga": {"hw": 1}, "web": {"hw": 2}})",
         false},
        // A constraint that is not an object constrains nothing.
        {R"({"fpga": "3"})", R"({"fpga": {"hw": 1}})", true},
        {R"("anything")", R"({"fpga": {"hw": 1}})", true},
    };
    for (const auto& c : cases) {
        load_single(json::parse(c.constraint));
        EXPECT_EQ(fits(json::parse(c.device)), c.fits) << c.constraint << " on " << c.device;
    }
}

TEST_F(Matching, FilteringKeepsWhatFitsAndDropsEmptyPackages) {
    // With "hw" 2, file "b" passes max 4 and "a" fails min 5. "web" loses its only file and
    // disappears, while "mcu" has no constraint and stays. Package "1.0" needs at least 9, and
    // "0.9" and "0.8" offer no files, so only "2.0" is left.
    load(json::parse(R"({"M": {"firmware": {
        "2.0": {"notes": "n", "components": {
            "fpga": [{"file": "a", "hw_constraint": {"fpga": {"min": 5}}},
                     {"file": "b", "hw_constraint": {"fpga": {"max": 4}}}],
            "web": [{"file": "w", "hw_constraint": {"fpga": {"min": 9}}}],
            "mcu": [{"file": "m"}]}},
        "1.0": {"components": {"fpga": [{"file": "c", "hw_constraint": {"fpga": {"min": 9}}}]}},
        "0.9": {"components": {}},
        "0.8": {"notes": "no components"}}},
        "E": {"firmware": {
        "1.0": {"components": {"fpga": [{"file": "a", "hw_constraint": {"fpga": {"max": 1}}}]}},
        "2.0": {"components": {"fpga": [{"file": "b", "hw_constraint": {"fpga": {"max": 2}}}]}}}}})"));
    const json before = m_repo();

    const json packages =
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "M", "fpga": {"hw": 2}})"));
    EXPECT_EQ(packages, json::parse(R"({"2.0": {"notes": "n", "components": {
            "fpga": [{"file": "b", "hw_constraint": {"fpga": {"max": 4}}}],
            "mcu": [{"file": "m"}]}}})"));
    EXPECT_EQ(m_repo(), before) << "matching works on a copy";

    // Every package fails: an empty object, not null.
    const json none =
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "E", "fpga": {"hw": 5}})"));
    // An empty object means that firmware exists but none fits; null, as in ModelsWithoutFirmware,
    // means there is no firmware entry to filter. Callers can tell the two apart.
    EXPECT_TRUE(none.is_object());
    EXPECT_TRUE(none.empty());
}

TEST_F(Matching, ModelsWithoutFirmware) {
    load(json::parse(R"({"M": {"connections": []}})"));
    // The copy shows that an empty model returns before the inserting lookup, which would
    // otherwise leave a member with an empty name in the catalog.
    const json before = m_repo();
    EXPECT_TRUE(m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": ""})")).is_null());
    EXPECT_EQ(m_repo(), before) << "an empty model leaves the catalog alone";

    EXPECT_TRUE(m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "M"})")).is_null());
    EXPECT_TRUE(m_repo.constraint_keys("M").empty());

    // An unknown model gains an empty entry through the inserting lookup.
    EXPECT_TRUE(m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "N"})")).is_null());
    EXPECT_TRUE(m_repo.device_catalog().contains("N"));
}

TEST_F(Matching, BadInputRaisesTheNamedErrors) {
    // Each bad limit sits in a model of its own, so a query meets exactly one of them and the
    // exception can be traced to it.
    load(json::parse(R"({"M": {"firmware": {
        "1.0": {"components": {"fpga": [{"file": "a", "hw_constraint": {"fpga": {"min": "abc"}}}]}}
    }}, "N": {"firmware": {"1.0": {"components": {"fpga": [
        {"file": "a", "hw_constraint": {"fpga": {"max": null}}}]}}}},
    "O": {"firmware": {"1.0": {"components": {"fpga": [
        {"file": "a", "hw_constraint": {"fpga": {"max": 99999999999}}}]}}}},
    "P": {"firmware": {"1.0": "not a package"}}})"));

    EXPECT_THROW(
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "M", "fpga": {"hw": 1}})")),
        std::invalid_argument);
    try {
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "N", "fpga": {"hw": 1}})"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "json_utils::to<int>: unsupported JSON type");
    }
    EXPECT_THROW(
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "O", "fpga": {"hw": 1}})")),
        std::out_of_range);
    // The limit of "N" is null, which alone would raise runtime_error as above. Getting
    // invalid_argument shows that the device's "x" is converted before the limit.
    EXPECT_THROW(
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "N", "fpga": {"hw": "x"}})")),
        std::invalid_argument);

    try {
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "P"})"));
        ADD_FAILURE() << "no exception";
    } catch (const json::type_error& e) {
        // Error 305 is the library's refusal to index a non-object by a string key; here the
        // package is plain text.
        EXPECT_EQ(e.id, 305);
    }
    for (const char* device : {R"({"model": 5})", R"({"fw": 1})", R"([1])"}) {
        try {
            m_repo.GetMatchingFirmwarePackages(json::parse(device));
            ADD_FAILURE() << "no exception for " << device;
        } catch (const json::type_error& e) {
            // Error 302 is a value of the wrong type. A numeric model, a missing model and a
            // record that is an array all end in it.
            EXPECT_EQ(e.id, 302) << device;
        }
    }
}

TEST_F(Matching, ConstraintKeys) {
    load(json::parse(R"({"M": {"firmware": {
        "1.0": {"components": {"fpga": [{"file": "a", "hw_constraint": {"fpga": {"min": 1}}}]}},
        "2.0": {"components": {
            "web": [{"file": "w", "hw_constraint": {"web": {"max": 2}, "fpga": {"min": 2}}}],
            "mcu": [{"file": "m"}, "not an object", {"file": "n", "hw_constraint": 5}]}},
        "3.0": {"notes": "no components"}}}})"));
    // Keys are gathered over all packages and components, each listed once and in sorted order,
    // although "fpga" occurs in two packages. Entries that are not objects and the constraint 5
    // are passed over without ending the walk.
    EXPECT_EQ(m_repo.constraint_keys("M"), (std::vector<std::string>{"fpga", "web"}));
}

TEST_F(Matching, ModelFromId) {
    struct Case {
        const char* pattern;
        const char* id;
        bool matches;
    };
    // The pattern has to cover the whole identifier, with case respected. "XR-2.." spans all six
    // characters of "XR-200", while "XR-2" matches just its beginning and so finds nothing.
    const std::vector<Case> cases = {
        {"XR-2..", "XR-200", true},       {"XR-2", "XR-200", false},    {"xr-200", "XR-200", false},
        {"XR-(100|200)", "XR-200", true}, {"XR-200", "XR-2000", false},
    };
    for (const auto& c : cases) {
        // The model is surrounded by entries the search must step over: "AA" sorts first and has
        // no connections, and "uart-*" precedes "net-discovery" without having any "params".
        load({{"XR",
               {{"connections",
                 {{{"id", "uart-*"}},
                  {{"id", "net-discovery"}, {"params", {{"TXT", {{"model", c.pattern}}}}}}}}}},
              {"AA", {{"connections", json::array()}}}});
        EXPECT_EQ(m_repo.model_from_id(c.id), c.matches ? "XR" : "") << c.pattern << " / " << c.id;
    }

    // The first model in key order whose pattern matches wins.
    load(json::parse(R"({
        "B": {"connections": [{"id": "net-discovery", "params": {"TXT": {"model": "XR-.*"}}}]},
        "A": {"connections": [{"id": "net-discovery", "params": {"TXT": {"model": "XR-2.."}}}]}})"));
    // Both patterns match "XR-200", so key order decides for "A" although "B" is written first.
    // "XR-1" is too short for "XR-2.." and falls to "B".
    EXPECT_EQ(m_repo.model_from_id("XR-200"), "A");
    EXPECT_EQ(m_repo.model_from_id("XR-1"), "B");
}

TEST_F(Matching, ModelFromIdBadPatterns) {
    // Once a connection is "net-discovery", its pattern is mandatory. Leaving out "model" or even
    // "TXT" raises the same type error as a number, instead of counting as no match.
    for (const char* params : {R"({"TXT": {"model": 5}})", R"({"TXT": {}})", R"({})"}) {
        load({{"XR",
               {{"connections", {{{"id", "net-discovery"}, {"params", json::parse(params)}}}}}}});
        try {
            m_repo.model_from_id("XR-200");
            ADD_FAILURE() << "no exception for " << params;
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << params;
            EXPECT_THAT(e.what(), ::testing::HasSubstr("type must be string, but is "));
        }
    }
    load({{"XR",
           {{"connections",
             {{{"id", "net-discovery"}, {"params", {{"TXT", {{"model", "XR-(2"}}}}}}}}}}});
    // The parenthesis is never closed, so the pattern can't be compiled. The error reaches the
    // caller and is not turned into an empty model name.
    EXPECT_THROW(m_repo.model_from_id("XR-200"), std::regex_error);
}

TEST_F(Matching, DeviceEntryIsExpandedOnFirstUse) {
    korvan::test::TempDir dir;
    // $BASEURL stands for the URL of the folder that holds the document. The include
    // "/m-extra.json" is joined to that folder as well, despite its leading slash, and so finds
    // the file beside m.json.
    const auto devices_file = dir.write("web/models/m.json", R"({
        /* the model's own document */
        "firmware": {"1.0": {"components": {"fpga": [
            {"file": "$BASEURL/fpga-1.0.bin", "hw_constraint": {"fpga": {"min": 1}}}]}}},
        "#include": ["/m-extra.json"]})");
    dir.write("web/models/m-extra.json",
              R"({"connections": [{"id": "uart-*"}], "firmware_note": "$BASEURL"})");
    load({{"M", {{"#include", {path_to_file_url(devices_file)}}}}});

    // Resolved to depth 2 only: the model's include is still there.
    EXPECT_TRUE(m_repo()["devices"]["M"].contains("#include"));

    // This first query on "M" triggers the expansion, so it has to come before the checks on the
    // entry below.
    EXPECT_EQ(m_repo.constraint_keys("M"), std::vector<std::string>{"fpga"});
    const json& entry = m_repo()["devices"]["M"];
    EXPECT_FALSE(entry.contains("#include"));
    const std::string models_url = "file://" + (dir.path() / "web" / "models").string();
    EXPECT_EQ(entry["firmware"]["1.0"]["components"]["fpga"][0]["file"],
              models_url + "/fpga-1.0.bin");
    EXPECT_EQ(entry["firmware_note"], models_url);
    EXPECT_EQ(entry["connections"], json::parse(R"([{"id": "uart-*"}])"));

    // Later queries fetch nothing: the documents can be gone.
    std::filesystem::remove_all(dir.path() / "web");
    const json packages =
        m_repo.GetMatchingFirmwarePackages(json::parse(R"({"model": "M", "fpga": {"hw": 1}})"));
    EXPECT_EQ(packages["1.0"]["components"]["fpga"][0]["file"], models_url + "/fpga-1.0.bin");
}

}  // namespace
