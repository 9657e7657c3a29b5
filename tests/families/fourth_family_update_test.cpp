// A fourth device family is one folder and one registry line: the test
// family of file_store/ (registered in test_families.cpp) takes part in a
// whole lab update through the update core like the product's families. The
// lab device's model gets a fourth component programmed by it into a file
// that the test reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "families/file_store/file_store_family.h"
#include "flash/family_registry.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"
#include "lab/korvan_lab/version_record.h"
#include "support/temp_dir.h"
#include "transfer/md5.h"
#include "transfer/sha256.h"
#include "transfer/url.h"
#include "update/update_session.h"

namespace {

using korvan::test::TempDir;
using korvan::update::Answer;
using korvan::update::ComponentOutcome;
using korvan::update::Questions;
using korvan::update::UpdateSession;
using nlohmann::json;

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> store_image(const std::string& version) {
    std::vector<std::uint8_t> image(4096);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + version.size());
    return korvan::lab::with_version_record(std::move(image), version);
}

// The lab catalog without its Dante module (no module runs here) and with a
// fourth component, "store", in each package: programmed by the test family
// through a connection to `store`.
std::string catalog_with_store(const std::filesystem::path& files,
                               const std::filesystem::path& store) {
    json catalog = json::parse(korvan::lab::lab_catalog_text({}), nullptr, true, true);
    json& model = catalog["devices"][korvan::lab::LAB_MODEL];
    json connections = json::array();
    for (const json& connection : model["connections"])
        if (connection["id"] != "telnet-danteflash")
            connections.push_back(connection);
    connections.push_back({{"id", korvan::test::FILE_STORE_CONNECTION},
                           {"description", "Store"},
                           {"params", {{"path", store.string()}, {"component", "store"}}}});
    model["connections"] = connections;
    model["parallel"] = json::array({json::array({"fpga", "stm32", "store"})});
    for (auto& [version, package] : model["firmware"].items()) {
        package["components"].erase("dante");
        const auto file = files / ("store-" + version + ".bin");
        write(file, store_image(version));
        package["components"]["store"] = json::array({{
            {"file", path_to_file_url(file)},
            {"md5", md5_file(file)},
            {"sha256", sha256_file(file)},
            {"version", version},
            {"description", "Store"},
            {"connection", korvan::test::FILE_STORE_CONNECTION},
            {"method", korvan::test::FILE_STORE_METHOD},
        }});
    }
    return catalog.dump();
}

TEST(FourthFamily, IsRegisteredByOneLine) {
    const auto& registry = korvan::flash::family_registry();
    EXPECT_EQ(registry.for_method(korvan::test::FILE_STORE_METHOD),
              &korvan::test::file_store_family());
    EXPECT_EQ(registry.for_connection(korvan::test::FILE_STORE_CONNECTION),
              &korvan::test::file_store_family());
}

TEST(FourthFamily, TakesPartInAWholeLabUpdate) {
    TempDir dir;
    const auto files = dir.path() / "files";
    std::filesystem::create_directories(files);
    const auto store = dir.path() / "device-store.bin";
    write(store, store_image("1.0.0"));  // what the device holds before
    auto device = korvan::lab::make_truthful_lab_device({}, [] { return std::string(); });

    UpdateSession session(catalog_with_store(files, store), dir.path() / "cache");
    const auto report = session.load_catalog();
    ASSERT_TRUE(report.usable()) << korvan::update::catalog_report_text(report);
    const json found = session.find_devices();
    ASSERT_EQ(found.size(), 1u) << found.dump();
    Questions questions;
    questions.missing_connections = [](const std::string& missing) {
        ADD_FAILURE() << "missing:" << missing;
        return Answer::Cancel;
    };
    questions.unidentified = [] { return Answer::Cancel; };
    ASSERT_TRUE(session.choose(found[0], questions));
    session.select_version("1.1.0");

    // The family read the store's installed version from the device.
    bool listed = false;
    for (const auto& row : session.rows())
        if (row.key == "store") {
            listed = true;
            EXPECT_EQ(row.current, "1.0.0");
            EXPECT_EQ(row.version, "1.1.0");
            EXPECT_TRUE(row.selected);
        }
    ASSERT_TRUE(listed);

    ASSERT_EQ(session.download({}), 3);  // files ready
    std::string error;
    const auto outcome = session.run({}, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(outcome.size(), 3u);
    for (std::size_t i = 0; i < outcome.size(); ++i)
        EXPECT_EQ(outcome.outcome(i), ComponentOutcome::Updated) << outcome.component(i);
    EXPECT_TRUE(outcome.all_updated());

    // What the family wrote is the package's image, byte for byte, and it
    // reads as the new version.
    EXPECT_EQ(bytes_of(store), store_image("1.1.0"));
    EXPECT_EQ(korvan::lab::file_version(store), "1.1.0");
    // The product's families programmed theirs beside it.
    const auto stm32 = bytes_of(korvan::lab::lab_files_dir() / "stm32-1.1.0.bin");
    EXPECT_EQ(device.stm32->memory(device.stm32->flash_start(), stm32.size()), stm32);
}

}  // namespace
