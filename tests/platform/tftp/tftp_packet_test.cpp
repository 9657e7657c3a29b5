// Request decoding, option negotiation and the served-folder rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tftp/served_folder.h"
#include "tftp/tftp_packet.h"

namespace {

using namespace tftp;
namespace fs = std::filesystem;

// Copies every byte, embedded NULs included, because a std::string carries its own length.
std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
// The length 2 is needed because the opcode starts with a NUL byte; without it the literal would
// end there and give an empty string.
std::string rrq(const std::string& rest) {
    return std::string("\0\1", 2) + rest;
}
// Adds the NUL that ends each field of a request, so z("fw.bin") is 7 bytes long.
std::string z(const char* s) {
    return std::string(s) + '\0';
}

// The mode and the option names come back in lower case ("OCTET" gives "octet", "BlkSize" gives
// "blksize"), while the options keep the order they had in the packet.
TEST(TftpRequest, DecodesReadAndWriteRequestsWithOptions) {
    const auto r = parse_request(
        bytes(rrq(z("fw.bin") + z("OCTET") + z("BlkSize") + z("1024") + z("tsize") + z("0"))));
    EXPECT_EQ(r.opcode, RRQ);
    EXPECT_EQ(r.filename, "fw.bin");
    EXPECT_EQ(r.mode, "octet");
    const std::vector<std::pair<std::string, std::string>> options = {{"blksize", "1024"},
                                                                      {"tsize", "0"}};
    EXPECT_EQ(r.options, options);
    EXPECT_EQ(parse_request(bytes(std::string("\0\2", 2) + z("x") + z("octet"))).opcode, WRQ);
}

// Each packet must make parse_request throw a RequestError with the listed code. The last case
// differs from the others: its fields are all ended properly but the name is empty, so it counts
// as a file that is not found.
TEST(TftpRequest, RefusesMalformedRequests) {
    struct Case {
        std::string packet;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"", kIllegalOperation},
        {std::string("\0\1", 2), kIllegalOperation},
        {std::string("\0\3\0\1", 4), kIllegalOperation},  // DATA to the server port
        {std::string("\0\4\0\1", 4), kIllegalOperation},  // ACK
        {std::string("\xff\xff", 2) + z("a") + z("octet"), kIllegalOperation},
        {rrq("fw.bin"), kIllegalOperation},                                 // no NUL after the name
        {rrq(z("fw.bin") + "octet"), kIllegalOperation},                    // no NUL after the mode
        {rrq(z("fw.bin")), kIllegalOperation},                              // no mode
        {rrq(z("fw.bin") + z("octet") + z("blksize")), kIllegalOperation},  // option without value
        {rrq(z("fw.bin") + z("octet") + "blksize"), kIllegalOperation},
        {rrq(z("") + z("octet")), kFileNotFound},
    };
    // Cases are reported by index because the packets hold NULs and other unprintable bytes.
    // ADD_FAILURE does not end the test, so the cases after a wrongly accepted packet still run.
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            parse_request(bytes(cases[i].packet));
            ADD_FAILURE() << "case " << i << " accepted";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.code(), cases[i].code) << "case " << i;
        }
    }
}

// An option with an unusable value is dropped rather than refused: the default stays and the
// option is missing from the accepted list. So blksize 7 leaves 512, while 100000 is lowered to
// 65464 and accepted as such. Of a repeated option the first counts, and a timeout of 0 means that
// none was agreed.
TEST(TftpRequest, NegotiatesBlockSizeTimeoutAndTransferSize) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        uint16_t block_size;
        int timeout;
        std::vector<std::pair<std::string, std::string>> accepted;
    };
    const std::vector<Case> cases = {
        {{}, 512, 0, {}},
        {{{"blksize", "1468"}, {"tsize", "0"}}, 1468, 0, {{"blksize", "1468"}, {"tsize", "4000"}}},
        {{{"blksize", "100000"}}, 65464, 0, {{"blksize", "65464"}}},
        {{{"blksize", "7"}}, 512, 0, {}},
        {{{"blksize", "12x"}}, 512, 0, {}},
        {{{"blksize", "-1"}}, 512, 0, {}},
        {{{"blksize", "99999999999999999999999"}}, 512, 0, {}},
        {{{"timeout", "3"}}, 512, 3, {{"timeout", "3"}}},
        {{{"timeout", "0"}}, 512, 0, {}},
        {{{"timeout", "256"}}, 512, 0, {}},
        {{{"windowsize", "4"}, {"tsize", "0"}}, 512, 0, {{"tsize", "4000"}}},
        {{{"blksize", "1024"}, {"blksize", "2048"}}, 1024, 0, {{"blksize", "1024"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Request r;
        r.filename = "f";
        r.mode = "octet";
        r.options = cases[i].options;
        // The second argument is the file size, which is why a tsize of 0 in the request is
        // answered with 4000.
        const auto n = negotiate(r, 4000);
        EXPECT_EQ(n.block_size, cases[i].block_size) << "case " << i;
        EXPECT_EQ(n.timeout_seconds, cases[i].timeout) << "case " << i;
        EXPECT_EQ(n.accepted, cases[i].accepted) << "case " << i;
    }
}

TEST(TftpServedFolder, ServesOnlyFilesInsideTheFolder) {
    korvan::test::TempDir dir;
    const auto served = dir.path() / "served";
    dir.write("served/fw.bin", "image");
    dir.write("served/sub/part.bin", "part");
    dir.write("secret.txt", "secret");
    // This folder's path begins with the same letters as the served one, so a rule that only
    // compared the start of the path strings would let it through.
    dir.write("served-not/x.bin", "x");
    fs::create_symlink(dir.path() / "secret.txt", served / "link-out");
    fs::create_symlink(served / "fw.bin", served / "link-in");
    fs::create_symlink(dir.path(), served / "dir-out");
    ServedFolder folder(served);
    // Links in the temporary folder's own path are resolved here, so that the root can be compared
    // with the resolved paths below.
    const auto root = fs::canonical(served);

    struct Case {
        std::string name;
        // An int rather than an ErrorCode, to leave room for -1 beside the real codes.
        int code;  // -1: served
    };
    const std::vector<Case> cases = {
        {"fw.bin", -1},
        {"sub/part.bin", -1},
        {"sub/../fw.bin", -1},
        {"./fw.bin", -1},
        {(served / "fw.bin").string(), -1},
        {"link-in", -1},
        {"missing.bin", kFileNotFound},
        {"sub", kFileNotFound},
        {(served / "missing.bin").string(), kFileNotFound},
        {"../secret.txt", kAccessViolation},
        {"sub/../../secret.txt", kAccessViolation},
        {"../served-not/x.bin", kAccessViolation},
        {(dir.path() / "secret.txt").string(), kAccessViolation},
        {(served / "../secret.txt").string(), kAccessViolation},
        {"/etc/passwd", kAccessViolation},
        {"link-out", kAccessViolation},
        {"dir-out/secret.txt", kAccessViolation},
    };
    for (const auto& c : cases) {
        try {
            const auto path = folder.resolve(c.name);
            EXPECT_EQ(c.code, -1) << c.name << " was served as " << path;
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // path begins with the root.
            EXPECT_EQ(path.parent_path().string().rfind(root.string(), 0), 0u) << c.name;
        } catch (const RequestError& e) {
            EXPECT_EQ(static_cast<int>(e.code()), c.code) << c.name << ": " << e.what();
        }
    }
    // A folder that is missing, or that is really a file, is refused at construction and not at
    // the first request.
    EXPECT_THROW(ServedFolder(dir.path() / "nowhere"), std::runtime_error);
    EXPECT_THROW(ServedFolder(served / "fw.bin"), std::runtime_error);
}

}  // namespace
