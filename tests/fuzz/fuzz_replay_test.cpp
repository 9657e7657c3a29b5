// Feeds every file of the fuzz seed corpora to the fuzz entry points, so the
// ordinary build checks what the fuzzers start from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_targets.h"

namespace {

namespace fs = std::filesystem;

size_t replay(const std::string& corpus, int (*target)(const uint8_t*, size_t)) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(KORVAN_FUZZ_CORPUS_DIR) / corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(target(bytes.data(), bytes.size()), 0);
        // Every prefix too: truncation is the commonest damage.
        for (size_t n = 0; n < bytes.size(); ++n)
            target(bytes.data(), n);
        ++count;
    }
    return count;
}

TEST(FuzzReplay, DnsMessageCorpus) {
    EXPECT_GT(replay("dns", fuzz_dns_message), 0u);
}

TEST(FuzzReplay, TftpRequestCorpus) {
    EXPECT_GT(replay("tftp", fuzz_tftp_request), 0u);
}

TEST(FuzzReplay, JsonDocumentCorpus) {
    EXPECT_GT(replay("json", fuzz_json_document), 0u);
}

}  // namespace
