// The lab catalog describes the files it names, fits the lab device's own
// identification, and the assembled lab device answers as that model.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/json_utils.h"
#include "catalog/repo.h"
#include "catalog/signature.h"
#include "discovery/korvan_ftdi_device.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "support/temp_dir.h"
#include "transfer/md5.h"
#include "transfer/sha256.h"

using nlohmann::json;
namespace lab = korvan::lab;

namespace {

json parse_lab_catalog(const lab::LabPorts& ports = {}) {
    return json::parse(lab::lab_catalog_text(ports), nullptr, true, true);
}

// Returns a reference into the given catalog, so the caller must keep that object alive while
// using it. A missing key throws from at().
const json& lab_firmware(const json& catalog) {
    return catalog.at("devices").at(lab::LAB_MODEL).at("firmware");
}

}  // namespace

TEST(LabCatalog, EveryFileExistsInTheLabFolderAndMatchesBothDigests) {
    const json catalog = parse_lab_catalog();
    const std::string prefix = "file://" + lab::lab_files_dir().string() + "/";
    std::set<std::string> files;
    for (const auto& [version, package] : lab_firmware(catalog).items())
        for (const auto& [key, entries] : package.at("components").items())
            for (const auto& entry : entries) {
                SCOPED_TRACE(version + " " + key);
                const auto url = entry.at("file").get<std::string>();
                // Searching backwards from position 0 can match just at the start, so this is a
                // starts-with check. It has to stop the test here, because the path below is made
                // by cutting off the prefix's length.
                ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
                const auto path = lab::lab_files_dir() / url.substr(prefix.size());
                EXPECT_EQ(md5_file(path), entry.at("md5").get<std::string>()) << path;
                EXPECT_EQ(sha256_file(path), entry.at("sha256").get<std::string>()) << path;
                files.insert(url);
            }
    // The set holds distinct URLs, so an image shared by both packages or a missing component
    // would give fewer than 2 x 3 = 6.
    EXPECT_EQ(files.size(), 6u);  // two packages, three distinct images each
}

// The catalog names the ports the lab picked when it started, so that two
// labs at once never reach each other's module.
TEST(LabCatalog, DanteConnectionNamesTheLoopbackPortsTheLabPicked) {
    for (const lab::LabPorts ports : {lab::LabPorts{40123, 0}, lab::LabPorts{23456, 40169}}) {
        SCOPED_TRACE(std::to_string(ports.dante_telnet) + "/" + std::to_string(ports.dante_tftp));
        const json catalog = parse_lab_catalog(ports);
        json dante;
        for (const auto& connection : catalog.at("devices").at(lab::LAB_MODEL).at("connections"))
            if (connection.at("id") == "telnet-danteflash")
                dante = connection.at("params");
        ASSERT_TRUE(dante.is_object());
        EXPECT_EQ(dante.at("hostname"), "127.0.0.1");
        EXPECT_EQ(json_utils::to<int>(dante.at("port")), ports.dante_telnet);
        EXPECT_EQ(json_utils::to<int>(dante.at("tftp_port")), ports.dante_tftp);
        EXPECT_EQ(dante.at("password"), lab::LAB_DANTE_PASSWORD);
    }
    // No mDNS: the lab never looks for, or pretends to be, a network device.
    EXPECT_EQ(lab::lab_catalog_text({}).find("net-discovery"), std::string::npos);
}

// What the lab programs start from: a root catalog including the written
// document, whose signature the lab's public key accepts, and no other text.
TEST(LabCatalog, SignedCatalogIsTheTextNamingThePortsWithTheLabsSignature) {
    korvan::test::TempDir dir("korvan-lab-catalog");
    const lab::LabPorts ports{40123, 0};
    const json root = json::parse(lab::write_signed_lab_catalog(dir.path(), ports));
    const auto document = dir.path() / "lab_catalog.json";
    EXPECT_EQ(root, json({{"#include", {"file://" + document.string()}}}));
    const std::string text = korvan::test::read_file(document);
    EXPECT_EQ(text, lab::lab_catalog_text(ports));
    // A dated signature: over its issue time and sequence with the text.
    const auto file = catalog_trust::read_signature_file(
        korvan::test::read_file(dir.path() / "lab_catalog.json.sig"));
    ASSERT_TRUE(file.dated);
    const catalog_trust::PublicKey key("lab", lab::lab_catalog_public_key());
    EXPECT_TRUE(key.verifies(catalog_trust::signed_message(file.facts, text), file.signature));
    EXPECT_FALSE(
        key.verifies(catalog_trust::signed_message(file.facts, lab::lab_catalog_text({40124, 0})),
                     file.signature));
}

TEST(LabCatalog, BothPackagesFitTheLabDeviceWithTheirThreeComponents) {
    Repo repo;
    repo.load(nullptr, parse_lab_catalog(), 2, true);
    const json packages = repo.GetMatchingFirmwarePackages(lab::lab_id_record());
    ASSERT_TRUE(packages.is_object());
    // Comparing vectors pins the order as well as the set: 1.1.0 must come before 1.0.0.
    EXPECT_EQ(json_utils::sorted_keys(packages), (std::vector<std::string>{"1.1.0", "1.0.0"}));
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"fpga", {"fpgaflasher", "uart-fpgaflash"}},
        {"stm32", {"stm32flasher", "uart-cli"}},
        {"dante", {"danteflasher", "telnet-danteflash"}}};
    for (const auto& [version, package] : packages.items()) {
        // Equal sizes plus a successful lookup of each expected key below mean the package has
        // exactly these components and no extra one.
        ASSERT_EQ(package.at("components").size(), expected.size()) << version;
        for (const auto& [key, how] : expected) {
            const json& entry = package.at("components").at(key).at(0);
            EXPECT_EQ(entry.at("method"), how.first) << version << " " << key;
            EXPECT_EQ(entry.at("connection"), how.second) << version << " " << key;
        }
    }
}

TEST(LabDevice, AnswersIdWithTheLabModelAndCarriesFlashAndBootloader) {
    const lab::LabDevice lab = lab::make_lab_device();
    ASSERT_TRUE(lab.spi_flash);
    ASSERT_TRUE(lab.stm32);
    const auto locations = KorvanFtdiDevice::find_locations(0x0403, 0x6010, 1);
    // Must stop the test when nothing is found, since front() on an empty vector is undefined. A
    // second matching device would also fail here, so the id below cannot come from another one.
    ASSERT_EQ(locations.size(), 1u);
    KorvanFtdiDevice uart(0x0403, 0x6010, 1, locations.front());
    uart.m_timeout = 2000;
    const json record = uart.read_id();
    // This is the same record the package test matches against the catalog, so together the two
    // tests tie what the device answers to the packages offered for it.
    EXPECT_EQ(record.at("id"), lab::lab_id_record());
}
