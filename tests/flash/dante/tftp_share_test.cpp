// The program's TFTP share: what a flasher offers reaches its module and
// nobody else, and the port is closed as soon as no step needs it.
#include "flash/dante/tftp_share.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "support/hermetic.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const auto kModule = boost::asio::ip::make_address("127.0.0.1");

// A curl TFTP fetch from `from`; the exit code, and the bytes in `got`.
int fetch(const char* from, uint16_t port, const std::string& name, const fs::path& out) {
    // Drops what an earlier fetch wrote, so whatever lies at `out` afterwards came from this run.
    // The error_code overload keeps a missing file, the usual first case, from throwing.
    std::error_code ec;
    fs::remove(out, ec);
    std::string output;
    // `--interface` sets the source address, which is how one machine plays several modules on
    // 127.0.0.x. A refusal shows as a non-zero exit code, and `--max-time` bounds a server that
    // stays silent.
    return korvan::test::run_command(
        {"curl", "-sS", "--max-time", "20", "--interface", from,
         "tftp://127.0.0.1:" + std::to_string(port) + "/" + name, "-o", out.string()},
        &output);
}

// Probes by binding a UDP socket to the wildcard address without SO_REUSEADDR, so a socket still
// bound to the port on a local address makes it fail. The probe is closed before returning, which
// leaves the port free for the next offer.
bool can_bind(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

TEST(TftpShare, ServesTheOfferedImageToItsModuleOnly) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::TempDir dir;
    // Many TFTP blocks long: at the default 512 bytes, 70000 bytes take 137 data packets, the last
    // holding 368.
    const auto image = dir.write("cache/dante-4.2.0.dnt", std::string(70000, 'd'));
    dir.write("cache/fpga-1.0.0.bin", "the FPGA's image");
    dir.write("cache/KorvanUpdater.log", "the run log");
    dir.write("cache/updates.sqlite", "the journal");
    dir.write("cache/sub/other.dnt", "below");
    fs::create_symlink(dir.path() / "cache/updates.sqlite", dir.path() / "cache/journal-link");
    TftpShare share;
    // Port 0 leaves the choice of port to the share, so the real number has to be read from the
    // offer. The offer must stay alive as long as files are fetched.
    auto offer = share.offer(0, image, kModule);
    const uint16_t port = offer->port();
    const fs::path out = dir.path() / "got";

    ASSERT_EQ(fetch("127.0.0.1", port, "dante-4.2.0.dnt", out), 0);
    EXPECT_TRUE(korvan::test::read_file(out) == korvan::test::read_file(image));
    ASSERT_EQ(fetch("127.0.0.1", port, image.string(), out), 0);  // netflash4 names the path

    struct Case {
        const char* from;
        std::string name;
    };
    const std::vector<Case> refused = {
        {"127.0.0.2", "dante-4.2.0.dnt"},
        {"127.0.0.2", image.string()},
        {"127.0.0.1", "fpga-1.0.0.bin"},
        {"127.0.0.1", "KorvanUpdater.log"},
        {"127.0.0.1", "updates.sqlite"},
        {"127.0.0.1", "journal-link"},
        {"127.0.0.1", "sub/other.dnt"},
        {"127.0.0.1", (dir.path() / "cache/updates.sqlite").string()},
        {"127.0.0.1", "../cache/dante-4.2.0.dnt"},
    };
    for (const auto& c : refused) {
        EXPECT_NE(fetch(c.from, port, c.name, out), 0) << c.from << " " << c.name;
        // curl may leave an empty output file behind on a refusal, so only received bytes count as
        // a leak.
        EXPECT_FALSE(fs::exists(out) && fs::file_size(out) > 0) << c.from << " " << c.name;
    }
}

TEST(TftpShare, ClosesThePortWhenTheLastOfferEnds) {
    KORVAN_REQUIRE_NETNS();
    korvan::test::TempDir dir;
    const auto first = dir.write("a/first.dnt", "first image");
    const auto second = dir.write("b/second.dnt", "second image");
    TftpShare share;
    auto one = share.offer(0, first, kModule);
    // Copied now because `one` is reset further down, while the number is still needed to probe
    // the port.
    const uint16_t port = one->port();
    {
        // Two modules updated at once share the port.
        auto two = share.offer(0, second, boost::asio::ip::make_address("127.0.0.2"));
        EXPECT_EQ(two->port(), port);
        EXPECT_EQ(fetch("127.0.0.2", port, "second.dnt", dir.path() / "got"), 0);
    }
    EXPECT_TRUE(share.serving(0));
    // The port is still open for the first offer, so this refusal comes from the ended offer and
    // not from a closed socket.
    EXPECT_NE(fetch("127.0.0.2", port, "second.dnt", dir.path() / "got"), 0);
    EXPECT_EQ(fetch("127.0.0.1", port, "first.dnt", dir.path() / "got"), 0);
    one.reset();
    // The share is asked by the port the offer requested, here 0, not by the number it was given.
    EXPECT_FALSE(share.serving(0));
    EXPECT_TRUE(can_bind(port)) << "the TFTP socket stayed open after the last step";

    // The next step opens it again, and an offer that fails leaves nothing open.
    const uint16_t fixed = port;
    auto again = share.offer(fixed, first, kModule);
    EXPECT_EQ(again->port(), fixed);
    EXPECT_EQ(fetch("127.0.0.1", fixed, "first.dnt", dir.path() / "got"), 0);
    again.reset();
    EXPECT_THROW(share.offer(fixed, dir.path() / "missing.dnt", kModule), std::runtime_error);
    EXPECT_FALSE(share.serving(fixed));
    EXPECT_TRUE(can_bind(fixed));
}

}  // namespace
