// Image parsers: Intel HEX against binutils' objcopy, raw binary round trip.
#include <gtest/gtest.h>

#include <cstdio>

#include "flash/stm32/parsers.h"
#include "lab_stm32.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace korvan::test;

namespace {

// What a parser gave for one file. When open fails, base stays 0 and bytes stays empty, so tests
// look at open_result first.
struct Image {
    parser_err_t open_result = PARSER_ERR_OK;
    uint32_t base = 0;
    std::vector<uint8_t> bytes;
};

// Takes a parser through init, open, base, size, read and close. The state from init is closed on
// the failure path too, so error cases can use this helper as well.
Image read_with(const parser_t& parser, const std::string& path) {
    void* st = parser.init();
    Image image;
    image.open_result = parser.open(st, path.c_str(), false);
    if (image.open_result == PARSER_ERR_OK) {
        image.base = parser.base(st);
        image.bytes.resize(parser.size(st));
        // len goes in as the room in the buffer and comes back as the number of bytes read, so a
        // short read shows as a difference from size.
        unsigned int len = static_cast<unsigned int>(image.bytes.size());
        EXPECT_EQ(parser.read(st, image.bytes.data(), &len), PARSER_ERR_OK);
        EXPECT_EQ(len, image.bytes.size());
    }
    parser.close(st);
    return image;
}

std::string hex_address(uint32_t address) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

// A failed ASSERT_EQ ends this helper only, not the test that called it; the output is added to
// the failure message.
void objcopy(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"objcopy"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    ASSERT_EQ(run_command(argv, &output), 0) << output;
}

}  // namespace

// Two pieces, the second across a 64 KiB boundary (extended linear address
// records) and after a gap, compared with objcopy's own binary of the file.
TEST(HexParser, ReadsWhatObjcopyWrites) {
    if (!have_program("objcopy"))
        GTEST_SKIP() << "objcopy (binutils) is not installed";
    TempDir dir;
    const auto a = random_bytes(70000, 11);
    const auto b = random_bytes(3000, 12);
    write_bytes((dir / "a.bin").string(), a);
    write_bytes((dir / "b.bin").string(), b);
    // Piece a ends at 0x08011170, beyond the 64 KiB boundary at 0x08010000. Piece b starts at
    // 0x08012345, which leaves a gap of 4565 bytes.
    const uint32_t base_a = 0x08000000, base_b = 0x08012345;
    objcopy({"-I", "binary", "-O", "ihex", "--change-addresses", hex_address(base_a),
             (dir / "a.bin").string(), (dir / "a.hex").string()});
    objcopy({"-I", "binary", "-O", "ihex", "--change-addresses", hex_address(base_b),
             (dir / "b.bin").string(), (dir / "b.hex").string()});
    // One file with both pieces: a's records without its end record, then b's.
    std::string joined = read_file(dir / "a.hex");
    // An end record in the middle of the joined file would close the image before b's records.
    joined = joined.substr(0, joined.find(":00000001FF"));
    joined += read_file(dir / "b.hex");
    const auto hex = dir.write("both.hex", joined);
    // The fill byte has to be the one the parser puts into gaps, or the two images would differ
    // between a and b.
    objcopy({"-I", "ihex", "-O", "binary", "--gap-fill", "0xff", hex.string(),
             (dir / "both.bin").string()});
    const auto expected = read_bytes((dir / "both.bin").string());
    // The offset of b is 0x12345 = 74565, and its 3000 bytes bring the image to 77565.
    ASSERT_EQ(expected.size(), base_b - base_a + b.size());

    const auto image = read_with(PARSER_HEX, hex.string());
    ASSERT_EQ(image.open_result, PARSER_ERR_OK);
    EXPECT_EQ(image.base, base_a);
    EXPECT_EQ(image.bytes, expected);
    EXPECT_EQ(image.bytes[70000], 0xFF);  // gap
}

TEST(HexParser, InvalidFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* content;
        parser_err_t result;
    };
    // A record's bytes, checksum included, add up to 0 modulo 256: 04+01+02+03+04 is 0x0E, so F2
    // is right and F1 is wrong. The short record announces four data bytes but ends after three.
    // In the huge gap case the upper address half jumps to 0x7000, about 1.75 GiB further on. A
    // file that merely lacks its end record is accepted.
    const Case cases[] = {
        {"bad checksum", ":0400000001020304F1\n:00000001FF\n", PARSER_ERR_INVALID_FILE},
        {"good", ":0400000001020304F2\n:00000001FF\n", PARSER_ERR_OK},
        {"short record", ":04000000010203\n", PARSER_ERR_INVALID_FILE},
        {"not hex", "hello\n", PARSER_ERR_INVALID_FILE},
        {"bad digit", ":0400000001020G04F2\n", PARSER_ERR_INVALID_FILE},
        {"base going down", ":020000040801F1\n:0400000001020304F2\n:020000040800F2\n",
         PARSER_ERR_INVALID_FILE},
        {"no end record", ":0400000001020304F2\n", PARSER_ERR_OK},
        {"huge gap", ":0400000001020304F2\n:0200000470008A\n:0400000001020304F2\n",
         PARSER_ERR_INVALID_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("f.hex", c.content);
        EXPECT_EQ(read_with(PARSER_HEX, path.string()).open_result, c.result);
    }
    // A HEX file that cannot be opened is a system error, unlike one with bad content; the binary
    // parser reports a missing file as invalid instead.
    EXPECT_EQ(read_with(PARSER_HEX, (dir / "missing.hex").string()).open_result, PARSER_ERR_SYSTEM);
    EXPECT_STREQ(parser_errstr(PARSER_ERR_INVALID_FILE), "Invalid File");
    EXPECT_STREQ(parser_errstr(static_cast<parser_err_t>(9)), "Unknown Error");
}

TEST(HexParser, SegmentRecordsAndGapsBetweenDataRecords) {
    TempDir dir;
    // Segment 0x1000 (base 0x10000), data at 0x0010 and 0x0020: 12 bytes of gap.
    const auto path = dir.write("seg.hex",
                                ":020000021000EC\n:0400100001020304E2\n:020020000506D3\n"
                                ":00000001FF\n");
    const auto image = read_with(PARSER_HEX, path.string());
    ASSERT_EQ(image.open_result, PARSER_ERR_OK);
    // The base is the address of the first data byte, not the start of the segment.
    EXPECT_EQ(image.base, 0x10010u);
    std::vector<uint8_t> expected = {1, 2, 3, 4};
    // The second data record starts 0x10 after the first, so the four data bytes are padded to 16
    // before 5 and 6 follow.
    expected.resize(16, 0xFF);
    expected.push_back(5);
    expected.push_back(6);
    EXPECT_EQ(image.bytes, expected);
    void* st = PARSER_HEX.init();
    // The HEX parser only reads: opening for writing is refused, and so is a write on that state.
    // The state still came from init and is closed as usual.
    EXPECT_EQ(PARSER_HEX.open(st, path.c_str(), true), PARSER_ERR_RDONLY);
    EXPECT_EQ(PARSER_HEX.write(st, "x", 1), PARSER_ERR_RDONLY);
    PARSER_HEX.close(st);
}

TEST(BinaryParser, RoundTripAndModes) {
    TempDir dir;
    const auto data = random_bytes(5000, 13);
    const auto path = (dir / "out.bin").string();
    void* w = PARSER_BINARY.init();
    ASSERT_EQ(PARSER_BINARY.open(w, path.c_str(), true), PARSER_ERR_OK);
    EXPECT_EQ(PARSER_BINARY.write(w, data.data(), 5000), PARSER_ERR_OK);
    unsigned int len = 10;
    uint8_t buf[10];
    // The mode given to open fixes the direction: a state opened for writing refuses reads, and
    // further down one opened for reading refuses writes.
    EXPECT_EQ(PARSER_BINARY.read(w, buf, &len), PARSER_ERR_WRONLY);
    PARSER_BINARY.close(w);

    const auto image = read_with(PARSER_BINARY, path);
    ASSERT_EQ(image.open_result, PARSER_ERR_OK);
    // Raw binary carries no addresses, so its base is 0.
    EXPECT_EQ(image.base, 0u);
    EXPECT_EQ(image.bytes, data);
    void* r = PARSER_BINARY.init();
    ASSERT_EQ(PARSER_BINARY.open(r, path.c_str(), false), PARSER_ERR_OK);
    EXPECT_EQ(PARSER_BINARY.write(r, buf, 1), PARSER_ERR_RDONLY);
    PARSER_BINARY.close(r);
    EXPECT_EQ(read_with(PARSER_BINARY, (dir / "missing").string()).open_result,
              PARSER_ERR_INVALID_FILE);
}
