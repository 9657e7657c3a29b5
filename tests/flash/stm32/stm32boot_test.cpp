// The bootloader tool against the lab's STM32 on a virtual FTDI chip.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "flash/stm32/stm32.h"
#include "lab_stm32.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace korvan::test;
using korvan::lab::Stm32Options;

namespace {

constexpr uint32_t FLASH = 0x08000000;

// Copies n bytes starting at from. The caller must keep from + n within the vector, as nothing
// checks it here.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, std::size_t from, std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// Turns the image into an Intel HEX file whose first byte lies at address and returns its path.
// The file names are fixed, so a second call with the same directory overwrites the first result.
// If objcopy fails the test is marked as failed, but the path is still returned.
std::string make_hex(const TempDir& dir, const std::vector<uint8_t>& image, uint32_t address) {
    const auto bin = (dir / "image.bin").string();
    const auto hex = (dir / "image.hex").string();
    write_bytes(bin, image);
    char change[32];
    snprintf(change, sizeof change, "0x%08x", address);
    std::string output;
    EXPECT_EQ(run_command(
                  {"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", change, bin, hex},
                  &output),
              0)
        << output;
    return hex;
}

}  // namespace

// The flasher's own argument vector: HEX at the flash start, verify, reset.
TEST(Stm32Boot, WritesHexWithVerifyAndResetAsTheFlasherDoes) {
    if (!have_program("objcopy"))
        GTEST_SKIP() << "objcopy (binutils) is not installed";
    LabStm32 lab;
    TempDir dir;
    const auto image = random_bytes(4096, 1);
    const auto hex = make_hex(dir, image, FLASH);
    char crc_line[80];
    // The expected line is built with the same CRC function the tool's sources offer, started at
    // 0xFFFFFFFF. The end of the range is one past the last byte, and 4096 is a whole number of
    // words, so no padding enters the CRC.
    snprintf(crc_line, sizeof crc_line, "Verified by CRC 0x08000000-0x08001000: 0x%08x\n",
             stm32_sw_crc(0xFFFFFFFF, image.data(), 4096));

    // Twice in one process: the tool's state is reset at every call, the chip
    // is back in its bootloader after the reset.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // No -S, -s or -e is given, so the HEX records alone decide the address and the whole
        // flash is erased.
        const auto run = run_tool({"-b", "115200", "-R", "-v", "-w", hex, lab.device()});
        ASSERT_EQ(run.result, 0) << run.err;
        // rfind with position 0 can match only at the start, so this checks that the output begins
        // with the banner.
        EXPECT_EQ(run.out.rfind("stm32boot 1.0\n\n", 0), 0u);
        EXPECT_NE(run.out.find("Using Parser : Intel HEX\n"), std::string::npos);
        EXPECT_NE(run.out.find("Location     : 0x8000000\n"), std::string::npos);
        EXPECT_NE(run.out.find("Size         : 4096\n"), std::string::npos);
        // No -m is passed: 8E1 is the tool's default serial mode.
        EXPECT_NE(run.out.find("Interface serial_ftdi: 115200 8E1\n"), std::string::npos);
        EXPECT_NE(run.out.find("Device ID    : 0x0410 (STM32F10xxx Medium-density)\n"),
                  std::string::npos);
        // The lab chip offers Get Checksum: blocks are written unchecked and
        // the whole range is verified by one CRC.
        EXPECT_EQ(count_of(run.out, "Wrote address 0x"), 16u);
        // The address in a write line is the end of the block, not its start: after the first
        // block it is 0x08000100, and 256 / 4096 is 6.25%.
        EXPECT_NE(run.out.find("Wrote address 0x08000100 (6.25%)\n"), std::string::npos);
        EXPECT_NE(run.out.find("Wrote address 0x08001000 (100.00%)\n"), std::string::npos);
        EXPECT_NE(run.out.find(crc_line), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Done.\n\nResetting device... \nReset done.\n"), std::string::npos);
        // The chip object lives through both rounds, so its reset count grows by one with each.
        EXPECT_EQ(lab.chip().resets(), static_cast<unsigned>(round));
    }
    const auto erases = lab.chip().erase_log();
    // One erase for each round. The second round can only write because it erased the first
    // round's image.
    ASSERT_EQ(erases.size(), 2u);
    EXPECT_TRUE(erases[0].mass);
    const auto flash = lab.chip().flash();
    EXPECT_EQ(slice(flash, 0, image.size()), image);
    // The 1024 bytes after the image must still be blank, so nothing was written past its end.
    EXPECT_EQ(slice(flash, image.size(), 1024), std::vector<uint8_t>(1024, 0xFF));
}

// A raw image (not HEX) goes to the flash start; BUSY bytes before the
// acknowledgements and the standard erase command change nothing.
TEST(Stm32Boot, WritesRawBinaryAtFlashStart) {
    Stm32Options options;
    options.erase_command = 0x43;
    options.busy_bytes = 3;
    LabStm32 lab(options);
    TempDir dir;
    const auto image = random_bytes(1000, 2);  // not a multiple of 4
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, image);

    const auto run = run_tool({"-b", "115200", "-v", "-w", bin, lab.device()});
    ASSERT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Using Parser : Raw BINARY\n"), std::string::npos);
    // A raw image has no address of its own, so the tool prints no Location line for it.
    EXPECT_EQ(run.out.find("Location"), std::string::npos);
    const auto flash = lab.chip().flash();
    EXPECT_EQ(slice(flash, 0, image.size()), image);
    // The first byte after the image keeps the erased value.
    EXPECT_EQ(flash[1000], 0xFF);
}

// -S with a page-aligned range erases only the pages it covers, with either
// erase command.
TEST(Stm32Boot, StartAndLengthEraseOnlyTheirPages) {
    for (uint8_t erase : {uint8_t{0x43}, uint8_t{0x44}}) {
        SCOPED_TRACE(static_cast<int>(erase));
        Stm32Options options;
        options.pid = 0x442;  // 2 KiB pages
        options.erase_command = erase;
        LabStm32 lab(options);
        // Zeros stand out from the erased value 0xFF, so a page erased by mistake shows up below.
        const std::vector<uint8_t> old(8192, 0x00);
        lab.chip().program(FLASH, old);
        TempDir dir;
        const auto image = random_bytes(0x100, 3);
        const auto bin = (dir / "fw.bin").string();
        write_bytes(bin, image);

        // 0x08000800 is the start of page 1 (0x800 / 2048 = 1). The length 0x100 covers only part
        // of that page, but flash is erased by whole pages, so page 1 goes entirely.
        const auto run =
            run_tool({"-b", "115200", "-R", "-S", "0x08000800:0x100", "-w", bin, lab.device()});
        ASSERT_EQ(run.result, 0) << run.err;
        EXPECT_EQ(lab.chip().resets(), 1u);  // through the option-byte-launch block
        const auto erases = lab.chip().erase_log();
        ASSERT_EQ(erases.size(), 1u);
        EXPECT_FALSE(erases[0].mass);
        EXPECT_EQ(erases[0].pages, std::vector<uint16_t>{1});
        const auto flash = lab.chip().flash();
        EXPECT_EQ(slice(flash, 0, 2048), std::vector<uint8_t>(2048, 0x00));  // page 0 kept
        EXPECT_EQ(slice(flash, 2048, 0x100), image);
        EXPECT_EQ(slice(flash, 4096, 4096), std::vector<uint8_t>(4096, 0x00));  // page 2 kept
    }
}

// One row of the table for -s and -e: the chip, the options, the image, and either the pages and
// flash contents to expect or the error text. When err is set, the erase and write fields are not
// used.
struct PageRangeCase {
    const char* name;
    uint16_t pid;
    // -s gives the first page and -e the number of pages. With "-s 126 -e 5" on 128 pages only 126
    // and 127 are left to erase; "-s 120" alone takes 120 to 127.
    std::vector<std::string> args;  // besides -b, -v and -w
    std::size_t image_size;         // 0: no image, the case erases only (-o)
    uint32_t hex_at;                // 0: raw image; else a HEX image at this address
    std::vector<uint16_t> erased_pages;
    // The range is half open. Pages 4 and 5 of 1 KiB are 0x1000 up to 0x1800. On the chip with
    // mixed sectors, sector 3 starts at 3 * 0x4000 = 0xC000 and sector 4, of 64 KiB, ends at
    // 0x20000.
    uint32_t erased_from, erased_to;  // flash offsets of the erased pages
    // For a raw image this is the start of the first erased page. A HEX image brings its own
    // address: 0x08000800 on 2 KiB pages makes "-e 2" erase pages 1 and 2, not 0 and 1.
    uint32_t written_at;              // flash offset of the image
    std::string err;                  // empty: the run succeeds
};

// -s and -e on a write erase exactly their pages or sectors and write there;
// every byte outside keeps what the flash held before.
TEST(Stm32Boot, StartPageAndPageCountChooseThePagesOfAWrite) {
    // clang-format off
    const PageRangeCase cases[] = {
        {"-s 4 -e 2 on 1 KiB pages", 0x410, {"-s", "4", "-e", "2"}, 1500, 0,
         {4, 5}, 0x1000, 0x1800, 0x1000, ""},
        {"-s alone erases to the flash end", 0x410, {"-s", "120"}, 1000, 0,
         {120, 121, 122, 123, 124, 125, 126, 127}, 0x1E000, 0x20000, 0x1E000, ""},
        {"-e alone starts at the flash start", 0x410, {"-e", "3"}, 3000, 0,
         {0, 1, 2}, 0, 0xC00, 0, ""},
        {"-e beyond the last page stops there", 0x410, {"-s", "126", "-e", "5"}, 2048, 0,
         {126, 127}, 0x1F800, 0x20000, 0x1F800, ""},
        {"sectors of 128 KiB", 0x413, {"-s", "5", "-e", "2"}, 5000, 0,
         {5, 6}, 0x20000, 0x60000, 0x20000, ""},
        {"sectors of 16 and 64 KiB", 0x413, {"-s", "3", "-e", "2"}, 0x8000, 0,
         {3, 4}, 0xC000, 0x20000, 0xC000, ""},
        {"a HEX image keeps its address", 0x442, {"-e", "2"}, 3000, 0x08000800,
         {1, 2}, 0x800, 0x1800, 0x800, ""},
        {"erase only", 0x410, {"-o", "-s", "4", "-e", "2"}, 0, 0,
         {4, 5}, 0x1000, 0x1800, 0, ""},
        {"an image larger than its pages", 0x410, {"-s", "4", "-e", "2"}, 4096, 0,
         {}, 0, 0, 0, "Image of 4096 bytes does not fit between 0x08001000 and 0x08001800\n"},
        {"a start page past the flash", 0x410, {"-s", "129"}, 512, 0,
         {}, 0, 0, 0, "Address range exceeds flash size.\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hex_at && !have_program("objcopy")) {
            // Only the HEX case needs objcopy, so a missing program fails this case and the loop
            // goes on with the others.
            ADD_FAILURE() << "objcopy (binutils) is not installed";
            continue;
        }
        Stm32Options options;
        options.pid = c.pid;
        LabStm32 lab(options);
        // The whole flash is filled with random bytes, so an erase or a write outside the chosen
        // pages changes something the comparison at the end can see.
        const auto before = random_bytes(lab.chip().flash_size(), 10);
        lab.chip().program(FLASH, before);
        TempDir dir;
        const auto image = random_bytes(c.image_size, 11);
        std::vector<std::string> args = {"-b", "115200"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The erase-only case passes no file, and -v with it, since the tool accepts -v only when
        // writing.
        if (c.image_size) {
            std::string file = (dir / "fw.bin").string();
            write_bytes(file, image);
            if (c.hex_at)
                file = make_hex(dir, image, c.hex_at);
            args.insert(args.end(), {"-v", "-w", file});
        }
        args.push_back(lab.device());

        const auto run = run_tool(args);
        // Expected starts as a copy of the old contents. For a refused run it stays that way, so
        // the comparison below also proves that the flash was left alone.
        auto expected = before;
        if (c.err.empty()) {
            ASSERT_EQ(run.result, 0) << run.err;
            const auto erases = lab.chip().erase_log();
            ASSERT_EQ(erases.size(), 1u);
            EXPECT_FALSE(erases[0].mass);
            EXPECT_EQ(erases[0].pages, c.erased_pages);
            // The order matters: the pages become 0xFF first and the image is laid over them, so
            // the rest of the last page is expected to be blank.
            std::fill(expected.begin() + c.erased_from, expected.begin() + c.erased_to, 0xFF);
            std::copy(image.begin(), image.end(), expected.begin() + c.written_at);
        } else {
            EXPECT_EQ(run.result, 1);
            EXPECT_EQ(run.err, c.err);
            // The refusal has to come before the erase, or the old contents would be lost for
            // nothing.
            EXPECT_TRUE(lab.chip().erase_log().empty());
        }
        const auto after = lab.chip().flash();
        // std::mismatch walks the second range as far as the first one goes, so the sizes must be
        // equal before it runs.
        ASSERT_EQ(after.size(), expected.size());
        // Finding the first difference gives one offset to look at, where comparing the vectors
        // directly would print the flash contents.
        const auto differs = std::mismatch(after.begin(), after.end(), expected.begin());
        EXPECT_TRUE(differs.first == after.end())
            << "flash differs first at offset 0x" << std::hex << (differs.first - after.begin());
    }
}

// One way of verifying a write. The two flags choose which counts and messages are checked. A row
// with repaired set may still end in an error: the read-back found the bad block, but it could not
// be rewritten.
struct VerifyCase {
    const char* name;
    Stm32Options options;
    std::vector<std::string> extra_args;
    bool by_crc;        // one Get Checksum, no read-back while writing
    bool repaired;      // the CRC differed and the read-back rewrote a block
    std::string error;  // the run fails with this text; empty for success
};

// Verify by the chip's CRC where its bootloader offers Get Checksum, by
// reading every block back where it does not, and a CRC mismatch repaired by
// reading back and rewriting the bad block.
TEST(Stm32Boot, VerifiesByCrcWhereOfferedElseByReadingBack) {
    Stm32Options no_crc;
    no_crc.crc_command = false;
    Stm32Options old_bootloader;  // 0xA1 is a command of version 3.x bootloaders only
    // The version byte holds one digit in each half, so 0x22 is version 2.2.
    old_bootloader.bootloader_version = 0x22;
    Stm32Options corrupting;
    // Offset 0x300 is the start of the fourth block of 256 bytes and lies in page 0, which ends at
    // 0x400.
    corrupting.corrupt_write_at = FLASH + 0x300;
    const VerifyCase cases[] = {
        {"without Get Checksum", no_crc, {}, false, false, ""},
        {"bootloader 2.2", old_bootloader, {}, false, false, ""},
        {"with Get Checksum", {}, {}, true, false, ""},
        {"CRC mismatch repaired", corrupting, {}, true, true, ""},
        // Without an erase the bad block can only be written over, which
        // flash refuses: the run fails instead of passing a wrong image.
        {"CRC mismatch without erase",
         corrupting,
         {"-e", "0"},
         true,
         true,
         "Failed to write memory at address 0x08000300\n"},
    };
    const auto image = random_bytes(4090, 12);  // the last block is padded to a word
    auto padded = image;
    // The tool fills the last word with 0xFF: 4090 bytes become 4092. Erased flash holds the same
    // value.
    padded.resize(4092, 0xFF);
    // The CRC is taken over the padded image, which is why the range in the messages ends at
    // 0x08000000 + 4092 = 0x08000ffc.
    const uint32_t crc = stm32_sw_crc(0xFFFFFFFF, padded.data(), 4092);
    TempDir dir;
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LabStm32 lab(c.options);
        std::vector<std::string> args = {"-b", "115200", "-v"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        args.insert(args.end(), {"-w", bin, lab.device()});
        const auto run = run_tool(args);
        // 0x11 is the bootloader's Read Memory command, so this counts the blocks read back.
        const unsigned reads = lab.chip().commands_run(0x11);
        // Exactly one checksum is asked for even when a block is repaired: the repair is confirmed
        // by reading back, not by a second CRC.
        EXPECT_EQ(lab.chip().commands_run(0xA1), c.by_crc ? 1u : 0u);
        if (c.by_crc) {
            // 4090 bytes are 15 full blocks and one short one, so 16 write lines. Writing the bad
            // block again adds no line of this form.
            EXPECT_EQ(count_of(run.out, "Wrote address 0x"), 16u);
            EXPECT_EQ(count_of(run.out, "and verified"), 0u);
        } else {
            EXPECT_EQ(count_of(run.out, "Wrote and verified address 0x"), 16u);
            // One read for each block written.
            EXPECT_EQ(reads, 16u);
        }
        if (c.by_crc && !c.repaired) {
            EXPECT_EQ(reads, 0u);  // nothing read back
            char line[80];
            snprintf(line, sizeof line, "Verified by CRC 0x08000000-0x08000ffc: 0x%08x\n", crc);
            EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
        }
        if (c.repaired) {
            char warning[120];
            // This text serves twice. snprintf fills in the image's CRC and turns %%08x into %08x,
            // and the result is then the sscanf pattern that picks the chip's CRC out of the
            // output.
            snprintf(warning, sizeof warning,
                     "Warning: CRC of 0x08000000-0x08000ffc is 0x%%08x on the chip, 0x%08x in "
                     "the image; verifying by read-back\n",
                     crc);
            unsigned found = 0;
            const auto at = run.out.find("Warning: CRC of");
            ASSERT_NE(at, std::string::npos) << run.out;
            // The 1 is the number of values converted, here the chip's CRC.
            EXPECT_EQ(sscanf(run.out.c_str() + at, warning, &found), 1);
            EXPECT_NE(found, crc);
            EXPECT_NE(run.out.find("Warning: read-back differs at address 0x08000300"),
                      std::string::npos)
                << run.out;
        }
        // The failing case ends here, because the checks below hold only for a run that succeeded.
        if (!c.error.empty()) {
            EXPECT_EQ(run.result, 1);
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            continue;
        }
        ASSERT_EQ(run.result, 0) << run.err;
        EXPECT_NE(run.out.find("Done.\n"), std::string::npos);
        const auto erases = lab.chip().erase_log();
        // A repair adds a second erase, of a single page, after the mass erase that came before
        // writing.
        ASSERT_EQ(erases.size(), c.repaired ? 2u : 1u);
        EXPECT_TRUE(erases[0].mass);
        if (c.repaired) {
            // Page 0 (1 KiB) holds the bad block: erased and written again.
            EXPECT_EQ(erases[1].pages, std::vector<uint16_t>{0});
            // After a CRC mismatch the whole image is read back, all 16 blocks, as the CRC does
            // not tell which one is bad.
            EXPECT_EQ(count_of(run.out, "Verified address 0x"), 16u);
            EXPECT_EQ(count_of(run.out, "Warning: read-back differs"), 1u);
        }
        // Erasing page 0 also wipes the good blocks next to the bad one, so comparing the full
        // image shows that they were written back too.
        EXPECT_EQ(slice(lab.chip().flash(), 0, 4092), padded);
    }
}

// A new lab chip starts with blank flash, so the first write works without an erase. The second
// run uses the same chip and meets the bytes of the first.
TEST(Stm32Boot, EraseCountZeroWritesWithoutErasing) {
    LabStm32 lab;
    TempDir dir;
    const auto image = random_bytes(512, 4);
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, image);

    const auto run = run_tool({"-b", "115200", "-e", "0", "-w", bin, lab.device()});
    ASSERT_EQ(run.result, 0) << run.err;
    EXPECT_EQ(run.out.find("Erasing memory"), std::string::npos);
    EXPECT_TRUE(lab.chip().erase_log().empty());
    EXPECT_EQ(slice(lab.chip().flash(), 0, image.size()), image);

    // Over flash that is not erased the chip refuses the write.
    const auto again = run_tool({"-b", "115200", "-e", "0", "-w", bin, lab.device()});
    EXPECT_EQ(again.result, 1);
    // The very first block is refused, so the address is the start of the flash.
    EXPECT_NE(again.err.find("Failed to write memory at address 0x08000000\n"), std::string::npos);
}

TEST(Stm32Boot, FrameLimits) {
    LabStm32 lab;
    // A single number after -F sets the receive limit, and 10 is below the minimum of 20.
    const auto small = run_tool({"-F", "10", lab.device()});
    EXPECT_EQ(small.result, 1);
    EXPECT_EQ(small.err,
              "ERROR: current code cannot work with small frames.\nmin(RX) = 20, min(TX) = 6\n");

    // The -5 is taken as the value of -F, not as another option.
    const auto negative = run_tool({"-F", "-5", lab.device()});
    EXPECT_EQ(negative.result, 1);
    EXPECT_EQ(negative.err, "ERROR: Invalid negative value for option -F\n");

    // The two numbers are the RX and TX limits. Limits that are too large are only ignored with a
    // warning, and the run still succeeds.
    const auto large = run_tool({"-b", "115200", "-F", "300:300", lab.device()});
    EXPECT_EQ(large.result, 0) << large.err;
    EXPECT_EQ(large.err,
              "WARNING: Ignore RX length in option -F\nWARNING: Ignore TX length in option -F\n");

    // Smaller frames still write a correct image, in more blocks.
    TempDir dir;
    const auto image = random_bytes(600, 5);
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, image);
    // A write frame carries a length byte and a checksum around its data, so a TX limit of 66
    // leaves 64 bytes for each block.
    const auto framed = run_tool({"-b", "115200", "-F", "64:66", "-v", "-w", bin, lab.device()});
    ASSERT_EQ(framed.result, 0) << framed.err;
    // 600 bytes make nine blocks of 64 (576 bytes) and a last one of 24, ten in all.
    EXPECT_EQ(count_of(framed.out, "Wrote address"), 10u);  // 64-byte blocks
    EXPECT_EQ(slice(lab.chip().flash(), 0, image.size()), image);
}

TEST(Stm32Boot, GpioSequenceDrivesModemLinesAndFailsAtAPin) {
    LabStm32 lab;
    // The colon separates the entry sequence from the exit sequence. A comma is a pause of 100 ms,
    // "&" joins two steps without a pause, a minus sets a signal to 0, and a bare number names a
    // GPIO pin.
    const auto run = run_tool({"-b", "115200", "-R", "-i", ",,,,,:rts&-dtr,,,2", lab.device()});
    EXPECT_EQ(run.result, 1);
    // Five commas before the colon and three after it. All eight pauses must appear, so the
    // sequence really got as far as the pin.
    EXPECT_EQ(count_of(run.out, " delay 100000 us\n"), 8u);
    EXPECT_NE(run.out.find(" setting port signal rts to 1... OK\n"), std::string::npos);
    EXPECT_NE(run.out.find(" setting port signal dtr to 0... OK\n"), std::string::npos);
    // A pin cannot be driven through this port, so the last step fails and makes the result of the
    // whole run 1.
    EXPECT_NE(run.out.find(" setting gpio 2 to 1... Error!\n"), std::string::npos);
    EXPECT_NE(run.err.find("GPIO control only available in Linux\n"), std::string::npos);
    // The exit sequence replaced the reset code.
    EXPECT_EQ(lab.chip().resets(), 0u);
    // The two modem lines keep the levels they were given, although a later step failed and the
    // port is closed by now.
    const auto line = lab.uart().state().line;
    EXPECT_TRUE(line.rts);
    EXPECT_FALSE(line.dtr);
}

TEST(Stm32Boot, ReadsMemoryToFileAndToStandardOutput) {
    LabStm32 lab;
    const auto pattern = random_bytes(1024, 6);
    // The pattern does not start at the flash start, so a read that ignored the address of -S
    // would return other bytes.
    lab.chip().program(FLASH + 0x400, pattern);
    TempDir dir;
    const auto file = (dir / "read.bin").string();

    const auto run = run_tool({"-b", "115200", "-S", "0x08000400:1024", "-r", file, lab.device()});
    ASSERT_EQ(run.result, 0) << run.err;
    EXPECT_NE(run.out.find("Memory read\n"), std::string::npos);
    EXPECT_EQ(read_bytes(file), pattern);

    // With "-" as the file name the data itself goes to standard output.
    const auto piped = run_tool({"-b", "115200", "-S", "0x08000400:100", "-r", "-", lab.device()});
    ASSERT_EQ(piped.result, 0) << piped.err;
    // Standard output must hold the 100 bytes and nothing else, so the banner and the device
    // information move to standard error, as the next two checks show.
    EXPECT_EQ(piped.out, std::string(pattern.begin(), pattern.begin() + 100));
    EXPECT_NE(piped.err.find("stm32boot 1.0"), std::string::npos);
    EXPECT_NE(piped.err.find("Device ID    : 0x0410"), std::string::npos);
}

// The chip's CRC unit and the tool's software CRC agree with stm32_sw_crc.
TEST(Stm32Boot, CrcOfTheChipMatchesSoftwareCrc) {
    const auto pattern = random_bytes(2048, 7);
    char expected[96];
    // One expected line serves both passes of the loop, so the two ways of computing the CRC must
    // agree with each other as well.
    snprintf(expected, sizeof expected, "CRC(0x08000000-0x08000800) = 0x%08x\n",
             stm32_sw_crc(0xFFFFFFFF, pattern.data(), 2048));
    for (bool on_chip : {true, false}) {
        SCOPED_TRACE(on_chip);
        Stm32Options options;
        // With the command switched off the chip cannot be asked for a checksum, and the tool has
        // to compute the CRC itself.
        options.crc_command = on_chip;
        LabStm32 lab(options);
        lab.chip().program(FLASH, pattern);
        const auto run = run_tool({"-b", "115200", "-C", "-S", "0x08000000:2048", lab.device()});
        ASSERT_EQ(run.result, 0) << run.err;
        EXPECT_NE(run.out.find(expected), std::string::npos) << run.out;
    }
}

TEST(Stm32Boot, EraseOnlyAndProtection) {
    Stm32Options options;
    options.pid = 0x413;  // sectors of 16, 64 and 128 KiB
    LabStm32 lab(options);
    // 256 KiB of zeros cover sectors 0 to 5, so there is old data on both sides of the range
    // erased below.
    lab.chip().program(FLASH, std::vector<uint8_t>(0x40000, 0));

    // The first sectors are 16 KiB (0x4000), so a length of 0x5000 would end inside the second
    // one. The tool refuses it and does not round it up.
    const auto bad =
        run_tool({"-b", "115200", "-R", "-o", "-S", "0x08000000:0x5000", lab.device()});
    EXPECT_EQ(bad.result, 1);
    EXPECT_NE(bad.err.find("Specified start & length are invalid (must be page aligned)\n"),
              std::string::npos);

    // 0x1C000 bytes from offset 0x4000 end at 0x20000. That is three sectors of 16 KiB and the one
    // of 64 KiB, numbers 1 to 4.
    const auto run =
        run_tool({"-b", "115200", "-R", "-o", "-S", "0x08004000:0x1C000", lab.device()});
    ASSERT_EQ(run.result, 0) << run.err;
    const auto erases = lab.chip().erase_log();
    // A single entry also shows that the refused run before it erased nothing.
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].pages, (std::vector<uint16_t>{1, 2, 3, 4}));
    const auto flash = lab.chip().flash();
    // The four checks look at the last byte before the range, its first and last byte, and the
    // first byte after it.
    EXPECT_EQ(flash[0x3FFF], 0x00);
    EXPECT_EQ(flash[0x4000], 0xFF);
    EXPECT_EQ(flash[0x1FFFF], 0xFF);
    EXPECT_EQ(flash[0x20000], 0x00);

    const auto protect = run_tool({"-b", "115200", "-j", lab.device()});
    ASSERT_EQ(protect.result, 0) << protect.err;
    EXPECT_TRUE(lab.chip().readout_protected());
    // The temporary TempDir lives until the end of this statement, so the directory exists for as
    // long as the tool runs.
    const auto read = run_tool({"-b", "115200", "-R", "-S", "0x08000000:16", "-r",
                                TempDir().path().string() + "/x", lab.device()});
    EXPECT_EQ(read.result, 1);
    // Reading is what fails here; the tool uses this wording for the refused read.
    EXPECT_NE(read.err.find("target write-protected?"), std::string::npos);
    // The tool can still connect to a protected chip, and -k then lifts the protection.
    const auto unprotect = run_tool({"-b", "115200", "-k", lab.device()});
    ASSERT_EQ(unprotect.result, 0) << unprotect.err;
    EXPECT_FALSE(lab.chip().readout_protected());
}

// The expected text is searched for within the error output, so other lines may stand around it.
struct FailureCase {
    const char* name;
    Stm32Options options;
    std::string expected_err;
};

TEST(Stm32Boot, FailuresEndWithResultOneAndTheReason) {
    Stm32Options unknown;
    unknown.pid = 0x123;
    Stm32Options nack;
    // The 1024-byte image has four blocks, and the chip refuses the second. The first has been
    // written by then, so the address shows that the tool names the block that failed.
    nack.nack_write_at = 0x08000100;
    Stm32Options silent;
    silent.silent_after_commands = 3;  // answers Get Version, Get and Get ID only
    const FailureCase cases[] = {
        {"unknown product id", unknown, "Unknown/unsupported device (Device ID: 0x123)\n"},
        {"NACK on write", nack, "Failed to write memory at address 0x08000100\n"},
        {"stops answering", silent, "Failed to read ACK byte\n"},
    };
    TempDir dir;
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, random_bytes(1024, 8));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own chip, so a fault set for one does not reach the next. The image
        // file can be shared because it is only read.
        LabStm32 lab(c.options);
        const auto run = run_tool({"-b", "115200", "-v", "-w", bin, lab.device()});
        EXPECT_EQ(run.result, 1);
        EXPECT_NE(run.err.find(c.expected_err), std::string::npos) << run.err;
    }
}

// A file that begins like HEX but is damaged is refused, not flashed as raw bytes.
TEST(Stm32Boot, DamagedHexIsRefusedBeforeTouchingTheChip) {
    LabStm32 lab;
    TempDir dir;
    // The first and last records are sound. In the middle one the bytes before the checksum add up
    // to 0x88, so the checksum would have to be 0x78 and not 00.
    const auto hex = dir.write("bad.hex",
                               ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F00\n"
                               ":00000001FF\n");
    const auto run = run_tool({"-b", "115200", "-w", hex.string(), lab.device()});
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.err, "Intel HEX ERROR: Invalid File\n");
    // The chip has not even been synchronised: the file is parsed before the tool starts to talk
    // to the bootloader.
    EXPECT_FALSE(lab.chip().synced());
    EXPECT_TRUE(lab.chip().erase_log().empty());
}

struct OptionCase {
    std::vector<std::string> args;
    std::string err_starts_with;
};

// Each row is refused while the options are being checked, so "dev" need not name a real device
// and no lab chip is created.
TEST(Stm32Boot, OptionErrors) {
    const OptionCase cases[] = {
        {{"-b", "12345", "dev"}, "Invalid baud rate, valid options are:\n 1200\n 1800\n"},
        {{"-m", "8x1", "dev"}, "Invalid serial mode\n"},
        {{"-m", "8e", "dev"}, "Invalid serial mode\n"},
        {{"-r", "a", "-w", "b", "dev"},
         "ERROR: Invalid options !\n\tCan't execute \"memory read\" and \"memory write\" at the "
         "same time.\n"},
        {{"-e", "0x10000", "dev"}, "ERROR: You need to specify a page count between 0 and 0xffff"},
        {{"-g", "0x08000002", "dev"}, "ERROR: Execution address must be word-aligned\n"},
        {{"-S", "0x08000002", "dev"}, "ERROR: Start address must be word-aligned\n"},
        {{"-S", "0x08000000:0", "dev"}, "ERROR: Invalid options, can't specify zero length\n"},
        {{"-s", "1", "-S", "0x08000000", "dev"},
         "ERROR: Invalid options, can't specify start page / num pages and start "
         "address/length\n"},
        {{"-S", "0x08000000", "-e", "2", "dev"},
         "ERROR: Invalid options, can't specify start page / num pages and start "
         "address/length\n"},
        {{"dev", "other"}, "ERROR: Invalid parameter specified\nUsage: stm32boot [-bvngfhc]"},
        {{"-v"}, "ERROR: Device not specified\nUsage: stm32boot"},
        {{"-v", "dev"}, "ERROR: Invalid usage, -v is only valid when writing\nUsage: stm32boot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto run = run_tool(c.args);
        EXPECT_EQ(run.result, 1);
        // Only the start is compared, because several of these messages go on with a list of
        // values or the usage text.
        EXPECT_EQ(run.err.rfind(c.err_starts_with, 0), 0u) << run.err;
        // Not even the banner may reach standard output when the options are wrong.
        EXPECT_EQ(run.out, "");
    }
}

TEST(Stm32Boot, NoChipAttached) {
    TempDir dir;
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, random_bytes(64, 9));
    const auto run = run_tool({"-b", "115200", "-w", bin, "0x0403:0x6010:1/loc:00009999"});
    EXPECT_EQ(run.result, 1);
    // The whole error output is compared, so an extra or a missing line fails the test too.
    EXPECT_EQ(run.err,
              "Error opening USB device\nError probing interface \"serial_ftdi\"\nCannot handle "
              "device \"0x0403:0x6010:1/loc:00009999\"\nFailed to open port: "
              "0x0403:0x6010:1/loc:00009999\n");
}

// The device text without a location opens the first matching interface.
TEST(Stm32Boot, DeviceTextByIndex) {
    LabStm32 lab;
    // The three forms drop more and more: the location, then the slash, then the interface number.
    for (const char* device : {"0x0403:0x6010:1/", "0x0403:0x6010:1", "0x0403:0x6010"}) {
        SCOPED_TRACE(device);
        // Without a read, write or erase option the tool only connects and then resets the chip,
        // which is enough to show that the right device was opened.
        const auto run = run_tool({"-b", "115200", "-R", device});
        EXPECT_EQ(run.result, 0) << run.err;
    }
    // One reset for each of the three forms, so every one of them reached the lab's chip.
    EXPECT_EQ(lab.chip().resets(), 3u);
    // The chip is still attached, so this failure comes from the text, which is not a device
    // string.
    const auto bad = run_tool({"-b", "115200", "usb0"});
    EXPECT_EQ(bad.result, 1);
    EXPECT_NE(bad.err.find("invalid device string\n"), std::string::npos);
}

// An 8N1 line never gets a working bootloader session.
TEST(Stm32Boot, WrongSerialModeDoesNotTalk) {
    LabStm32 lab;
    const auto run = run_tool({"-b", "115200", "-m", "8n1", lab.device()});
    EXPECT_EQ(run.result, 1);
    // The mode line shows that the port was opened and set to 8N1, so the run failed after that
    // and not at the options.
    EXPECT_NE(run.out.find("Interface serial_ftdi: 115200 8N1\n"), std::string::npos);
}

namespace {

// Does nothing: its address is what the test compares. It also has to exist for the raise at the
// end, since the default action for SIGINT would end the process.
void test_handler(int) {}

}  // namespace

// After a run the interrupt is no longer the tool's: the previous handler is
// back, so a later interrupt cannot release what the run released already.
TEST(Stm32Boot, InterruptHandlerIsRestoredAfterTheRun) {
    struct sigaction mine {
    }, old{}, now{};
    mine.sa_handler = test_handler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
    LabStm32 lab;
    // Two ways through the tool: a run that succeeds and one that fails to open its device. The
    // handler must be the same after both.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-b", "115200", "-R", lab.device()},
          std::vector<std::string>{"-b", "115200", "0x0403:0x6010:1/loc:00000999"}}) {
        // The result is ignored on purpose, as only the state of the handler matters here.
        run_tool(args);
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, test_handler);
    }
    raise(SIGINT);  // handled by test_handler; nothing is released twice
    sigaction(SIGINT, &old, nullptr);
}

namespace {

// At namespace scope because a signal handler is a plain function and cannot capture a local. It
// is atomic because the handler may run on a different thread from the one that reads it.
std::atomic<int> interrupts{0};
void counting_handler(int) {
    interrupts.fetch_add(1);
}

}  // namespace

// An interrupt while the tool runs is the program's: the tool installs no
// handler of its own (its sighandler would end the process mid-programming),
// so the program's handler sees it and the run goes on to its own end.
TEST(Stm32Boot, InterruptDuringTheRunReachesTheProgramsHandler) {
    struct sigaction mine {
    }, old{};
    mine.sa_handler = counting_handler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
    // Reset before each run of the test, so the count starts at zero when the test is repeated in
    // one process.
    interrupts = 0;
    LabStm32 lab;
    std::atomic<bool> handler_was_mine{false};
    std::thread interrupter([&] {
        // The wait lets the tool get under way, so the handler is looked at and the signal sent
        // while it is busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        handler_was_mine = now.sa_handler == counting_handler;
        // kill sends the signal to the process, as a terminal would, and not just to this thread
        // as raise does. The handler may therefore run on the thread that is running the tool.
        kill(getpid(), SIGINT);
    });
    // Each comma is a pause of 100 ms, so this sequence keeps the tool running long past the 300
    // ms after which the interrupt comes.
    const auto run = run_tool({"-b", "115200", "-i", ",,,,,,,,,,,,,,,,,,,,", lab.device()});
    // Joined before the old handler is put back. Otherwise the signal could arrive when the
    // default action is in force again and end the process.
    interrupter.join();
    sigaction(SIGINT, &old, nullptr);
    EXPECT_TRUE(handler_was_mine);
    EXPECT_EQ(interrupts.load(), 1);
    // This text would mean that the tool's own handler had taken the signal.
    EXPECT_EQ(run.err.find("Caught signal"), std::string::npos) << run.err;
}
