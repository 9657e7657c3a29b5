/*
 * Tests MD5 digests against known vectors, against the same bytes fed in pieces, and against the
 * md5sum program for files. The vector test pins down md5_of, which the piecewise test then uses
 * as its reference, so a failure in both points at one-shot hashing first. An MD5 object takes its
 * data through update() and is finished by final(), and a new object is made for each digest.
 */
#include "transfer/md5.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

std::string md5_of(const std::string& text) {
    MD5 md5;
    md5.update(text.data(), text.size());
    return md5.final();
}

// The standard fixes the output of mt19937 for a given seed, so a failing input can be made again
// from its size and seed.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5_of(c.input), c.digest) << "input \"" << c.input << "\"";
}

// Feeding the same message in pieces of any size must not change the digest:
// this walks the partial-buffer paths that one-shot hashing never reaches.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
    const std::string message = random_bytes(1000, 7);
    const std::string expected = md5_of(message);
    for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 999u}) {
        MD5 md5;
        for (std::size_t at = 0; at < message.size(); at += piece)
            md5.update(message.data() + at, std::min(piece, message.size() - at));
        EXPECT_EQ(md5.final(), expected) << "pieces of " << piece << " bytes";
    }
}

TEST(Md5File, AgreesWithMd5sumAroundBlockBoundaries) {
    if (!korvan::test::have_program("md5sum"))
        GTEST_SKIP() << "md5sum is not installed";
    korvan::test::TempDir dir;
    // Padding takes one byte and the length eight, so 55 bytes still fit one 64-byte block (55 + 1
    // + 8 = 64) while 56 need a second; 119 and 120 repeat that one block later.
    const std::size_t sizes[] = {
        0,   1,     55,    56,    57,    63,     64,     65,     119,           120,
        128, 65535, 65536, 65537, 65600, 131072, 131073, 200000, 3 * 65536 + 17};
    for (std::size_t size : sizes) {
        const auto path = dir.write("f" + std::to_string(size) + ".bin",
                                    random_bytes(size, static_cast<unsigned>(size)));
        std::string output;
        ASSERT_EQ(korvan::test::run_command({"md5sum", path.string()}, &output), 0);
        // md5sum prints 32 hex digits and then the file name, so only the digits are compared.
        EXPECT_EQ(md5_file(path), output.substr(0, 32)) << "file of " << size << " bytes";
    }
}

TEST(Md5File, UnreadablePathsAreRefused) {
    korvan::test::TempDir dir;
    // A directory exists but has no bytes to hash; it must fail with the same text as a missing
    // file.
    for (const auto& path : {dir / "missing.bin", dir.path()}) {
        try {
            md5_file(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot open file") << path;
        }
    }
}

}  // namespace
