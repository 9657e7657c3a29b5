/*
 * Tests SHA-256 on fixed inputs, whole and in pieces, and then on files, with the sha256sum
 * program as the reference. Both ways of feeding the data are held to the same literal digest, so
 * neither serves as the other's reference.
 */
#include "transfer/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

TEST(Sha256, KnownDigestsAndPieces) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256 whole;
        whole.update(c.input.data(), c.input.size());
        EXPECT_EQ(whole.final(), c.digest) << c.input.size() << " bytes";
        Sha256 pieces;
        // For the empty input the loop never runs, so final() is called without an update. A
        // million bytes make 15873 pieces of 63 and a last piece of one.
        for (std::size_t at = 0; at < c.input.size(); at += 63)
            pieces.update(c.input.data() + at, std::min<std::size_t>(63, c.input.size() - at));
        EXPECT_EQ(pieces.final(), c.digest) << c.input.size() << " bytes in pieces";
    }
}

TEST(Sha256File, AgreesWithSha256sumAndRefusesWhatItCannotRead) {
    korvan::test::TempDir dir;
    // Without the program only the comparison is left out; the refusals below still run.
    if (korvan::test::have_program("sha256sum")) {
        for (std::size_t size : {0u, 65535u, 65536u, 65537u, 200000u}) {
            std::string bytes(size, '\0');
            // The shifted term keeps the data from repeating every 256 bytes: bytes 0 and 256 come
            // out as 0 and 2.
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
            const auto path = dir.write("f" + std::to_string(size), bytes);
            std::string output;
            ASSERT_EQ(korvan::test::run_command({"sha256sum", path.string()}, &output), 0);
            EXPECT_EQ(sha256_file(path), output.substr(0, 64)) << size << " bytes";
        }
    }
    for (const auto& path : {dir / "missing.bin", dir.path()})
        EXPECT_THROW(sha256_file(path), std::runtime_error) << path;
}

}  // namespace
