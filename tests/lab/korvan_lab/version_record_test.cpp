// The version record of the lab images: the lab device believes only a whole image.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/version_record.h"

namespace {

using korvan::lab::image_version;

TEST(VersionRecord, EveryLabImageCarriesTheVersionInItsName) {
    for (const auto& file : std::filesystem::directory_iterator(korvan::lab::lab_files_dir())) {
        const std::string name = file.path().stem().string();  // "fpga-1.1.0"
        SCOPED_TRACE(name);
        // For "fpga-1.1.0" the last dash is at index 4, so the text from index 5, "1.1.0", is the
        // expected version. stem() drops just the final extension, which keeps the dots inside the
        // version.
        EXPECT_EQ(korvan::lab::file_version(file.path()), name.substr(name.rfind('-') + 1));
    }
}

TEST(VersionRecord, OnlyAWholeImageHasAVersion) {
    // Since 7 is odd, i * 7 runs through all 256 byte values before repeating. The second half is
    // therefore not already 0xFF, and the halfway cut below really changes it.
    std::vector<std::uint8_t> image(4096);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    image = korvan::lab::with_version_record(image, "2.0.1");
    ASSERT_EQ(image_version(image), "2.0.1");

    auto in_flash = image;  // followed by erased flash
    // The buffer is now twice the image's length, so the version must be found without the
    // buffer's size telling where the image ends.
    in_flash.resize(8192, 0xFF);
    EXPECT_EQ(image_version(in_flash), "2.0.1");

    struct Damage {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> apply;
    } damages[] = {
        {"cut off halfway", [](auto& m) { std::fill(m.begin() + 2048, m.end(), 0xFF); }},
        {"one byte wrong", [](auto& m) { m[4000] ^= 1; }},
        {"no record", [](auto& m) { m[korvan::lab::RECORD_OFFSET] = 0xFF; }},
        {"erased", [](auto& m) { std::fill(m.begin(), m.end(), 0xFF); }},
        {"shorter than its record", [](auto& m) { m.resize(0x110); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        // A fresh copy for each case keeps the damages from adding up, so each one must be enough
        // by itself to lose the version.
        auto memory = in_flash;
        damage.apply(memory);
        EXPECT_EQ(image_version(memory), std::nullopt);
    }
}

}  // namespace
