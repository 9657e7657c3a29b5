// Request decoding, option negotiation and the served-image rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tftp/served_image.h"
#include "tftp/tftp_packet.h"

namespace {

using namespace tftp;
namespace fs = std::filesystem;

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string rrq(const std::string& rest) {
    // The length is given because the literal starts with a NUL: without it the constructor would
    // stop there and yield an empty string.
    return std::string("\0\1", 2) + rest;
}
std::string z(const char* s) {
    // Every text field of a request ends with a NUL, so z("x") is two bytes long. The cases below
    // leave out z() where that NUL is meant to be missing.
    return std::string(s) + '\0';
}

TEST(TftpRequest, DecodesReadAndWriteRequestsWithOptions) {
    // Mode and option names are sent in mixed case and must come out in lower case, with the
    // options in the order they were sent.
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

TEST(TftpRequest, RefusesMalformedRequests) {
    struct Case {
        std::string packet;
        ErrorCode code;
    };
    // Every case but the last breaks the form of the packet or its opcode. The last is well formed
    // and only names nothing, so it gets the answer for a missing file instead. The 0xFFFF case
    // has valid fields, so the opcode alone must be enough to refuse it.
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
    // Only RequestError is caught, so any other exception from the parser fails the test as well.
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            parse_request(bytes(cases[i].packet));
            ADD_FAILURE() << "case " << i << " accepted";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.code(), cases[i].code) << "case " << i;
        }
    }
}

TEST(TftpRequest, NegotiatesBlockSizeTimeoutAndTransferSize) {
    // `accepted` lists the options to be acknowledged, in order, with the values the server
    // settles on. A timeout of 0 means that none was agreed.
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        uint16_t block_size;
        int timeout;
        std::vector<std::pair<std::string, std::string>> accepted;
    };
    // An oversized block size is lowered to 65464, but one below the minimum of 8, or one that is
    // not a clean number, is passed over and 512 stays in force. None of these is an error. A
    // tsize of 0 is a question, answered with the 4000 bytes given to negotiate(). Of two equal
    // options the first counts.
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
        const auto n = negotiate(r, 4000);
        EXPECT_EQ(n.block_size, cases[i].block_size) << "case " << i;
        EXPECT_EQ(n.timeout_seconds, cases[i].timeout) << "case " << i;
        EXPECT_EQ(n.accepted, cases[i].accepted) << "case " << i;
    }

    // A cap on the timeout honoured: above it the option is declined, not
    // lowered, since the acknowledged value must be the one asked for.
    Request r;
    r.filename = "f";
    r.mode = "octet";
    // The cap is 5 seconds: 5 itself is still honoured and 6 is not. An `honoured` of 0 means
    // declined.
    for (const auto& [asked, honoured] :
         std::vector<std::pair<std::string, int>>{{"5", 5}, {"6", 0}, {"255", 0}, {"1", 1}}) {
        r.options = {{"timeout", asked}, {"tsize", "0"}};
        const auto n = negotiate(r, 4000, kMaxBlockSize, 5);
        EXPECT_EQ(n.timeout_seconds, honoured) << asked;
        // Looks for the pair exactly as it was asked, so an acknowledgement with a different value
        // would not count as one.
        const bool acknowledged =
            std::find(n.accepted.begin(), n.accepted.end(),
                      std::make_pair(std::string("timeout"), asked)) != n.accepted.end();
        EXPECT_EQ(acknowledged, honoured != 0) << asked;
    }
}

// What one step offers is its image and nothing else: not a file beside it
// or below it, not a link, not a name that leaves the folder.
TEST(TftpServedImage, IsReachedOnlyByItsOwnNameOrPath) {
    korvan::test::TempDir dir;
    const auto served = dir.path() / "served";
    dir.write("served/fw.bin", "image");
    dir.write("served/fpga.bin", "the other component's image");
    dir.write("served/sub/part.bin", "part");
    dir.write("secret.txt", "secret");
    // Four links for the cases below: to a file outside, to the image itself, to the folder above,
    // and from outside to the served folder.
    fs::create_symlink(dir.path() / "secret.txt", served / "link-out");
    fs::create_symlink(served / "fw.bin", served / "link-in");
    fs::create_symlink(dir.path(), served / "dir-out");
    fs::create_symlink(served, dir.path() / "served-link");
    ServedImage image(served / "fw.bin");
    const auto real = fs::canonical(served / "fw.bin");

    struct Case {
        std::string name;
        bool names_it;
    };
    // Two kinds of name fit: the bare file name, letter for letter, and the full path. In a full
    // path "sub/.." is resolved, but a relative name gets no such help. The path through
    // served-link is refused although it leads to the same file, because the image was not offered
    // by that path.
    const std::vector<Case> cases = {
        {"fw.bin", true},
        {(served / "fw.bin").string(), true},
        {(served / "sub/../fw.bin").string(), true},
        {(dir.path() / "served-link/fw.bin").string(), false},
        {"./fw.bin", false},
        {"sub/../fw.bin", false},
        {"FW.BIN", false},
        {"fpga.bin", false},
        {(served / "fpga.bin").string(), false},
        {"sub/part.bin", false},
        {"link-in", false},
        {"link-out", false},
        {"dir-out/secret.txt", false},
        {"../secret.txt", false},
        {(dir.path() / "secret.txt").string(), false},
        {"/etc/passwd", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(image.named_by(c.name), c.names_it) << c.name;
    EXPECT_EQ(image.file(), real);

    // Offered through a link to its folder, it is named by either path.
    ServedImage through_link(dir.path() / "served-link/fw.bin");
    // The path that failed above is good here, since this offer was made with it; the real path
    // works too.
    EXPECT_TRUE(through_link.named_by((dir.path() / "served-link/fw.bin").string()));
    EXPECT_TRUE(through_link.named_by(real.string()));

    // Swapped for a link to another file after the offer: not sent.
    fs::remove(served / "fw.bin");
    fs::create_symlink(dir.path() / "secret.txt", served / "fw.bin");
    // The name still matches and the offer still stands, so file() has to look at the disk again
    // on each call instead of relying on what it found when the image was offered.
    try {
        (void)image.file();
        ADD_FAILURE() << "a link put in the image's place was followed";
    } catch (const RequestError& e) {
        EXPECT_EQ(e.code(), kAccessViolation);
    }
    fs::remove(served / "fw.bin");
    EXPECT_THROW((void)image.file(), RequestError);

    // A wrong offer already fails at construction, before any client could ask for it: a path that
    // does not exist, and a folder.
    EXPECT_THROW(ServedImage{dir.path() / "nowhere"}, std::runtime_error);
    EXPECT_THROW(ServedImage{served}, std::runtime_error);
    EXPECT_THROW(ServedImage{served / "sub"}, std::runtime_error);
}

}  // namespace
