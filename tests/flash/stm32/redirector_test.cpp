// Capturing standard output and error: pieces, restoring, and what happens
// when no descriptor is left.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "flash/stm32/stdostream_redirector.h"
#include "flash/stm32/stm32_flasher.h"
#include "lab_stm32.h"
#include "support/temp_dir.h"

using namespace korvan::test;

namespace {

struct Where {
    dev_t dev;
    ino_t ino;
    bool operator==(const Where&) const = default;
};

Where where(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
}

}  // namespace

TEST(StdostreamRedirector, HandsOverPiecesAndRestoresTheStream) {
    const Where before = where(STDOUT_FILENO);
    std::vector<std::string> pieces;
    const std::string long_line(300, 'x');
    {
        stdostream_redirector capture(stdout, [&](const std::string& s) { pieces.push_back(s); });
        printf("first\nsecond ");
        printf("half\n");
        printf("%s\n", long_line.c_str());
        EXPECT_EQ(write(STDOUT_FILENO, "raw\n", 4), 4);
        printf("no line end");
    }
    const std::vector<std::string> expected = {
        "first\n", "second half\n", std::string(255, 'x'), std::string(45, 'x') + "\n",
        "raw\n",   "no line end"};
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(where(STDOUT_FILENO), before);
}

TEST(StdostreamRedirector, NestedCapturesOfBothStreams) {
    std::string out, err;
    {
        stdostream_redirector o(stdout, [&](const std::string& s) { out += s; });
        stdostream_redirector e(stderr, [&](const std::string& s) { err += s; });
        fprintf(stdout, "to out\n");
        fprintf(stderr, "to err\n");
    }
    EXPECT_EQ(out, "to out\n");
    EXPECT_EQ(err, "to err\n");
}

// With only a few descriptors free the capture cannot start (dup, pipe or the
// second stream's capture fails) or the tool cannot open what it needs: flash
// ends with an exception and both streams are where they were.
TEST(StdostreamRedirector, FlashWithoutDescriptorsLeavesStreamsUsable) {
    TempDir dir;
    const auto bin = (dir / "fw.bin").string();
    write_bytes(bin, random_bytes(64, 31));
    const Where out_before = where(STDOUT_FILENO);
    const Where err_before = where(STDERR_FILENO);

    // One run with descriptors to spare first: the sanitizers' own checks need
    // a descriptor the first time they meet a type, and would fail without one.
    Stm32Flasher flasher(0x0403, 0x6010, 1, "loc:00005555");
    EXPECT_THROW(flasher.flash(bin), std::runtime_error);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int free_fds = 0; free_fds <= 6; ++free_fds) {
        SCOPED_TRACE(free_fds);
        struct rlimit low = saved;
        low.rlim_cur = 256;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        for (int i = 0; i < free_fds && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
        bool threw = false;
        try {
            flasher.flash(bin);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        for (int fd : fillers)
            close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(threw);
        EXPECT_EQ(where(STDOUT_FILENO), out_before);
        EXPECT_EQ(where(STDERR_FILENO), err_before);
        EXPECT_GT(fprintf(stdout, "stdout still works\n"), 0);
        EXPECT_GT(fprintf(stderr, "stderr still works\n"), 0);
        EXPECT_EQ(fflush(stdout), 0);
    }
}
