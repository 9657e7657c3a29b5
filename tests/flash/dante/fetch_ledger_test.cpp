// The proof of a module's fetch: what the TFTP server reported of each
// transfer, claimed once per module.
#include "flash/dante/fetch_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

tftp::TransferEnd transfer(const std::string& client, const fs::path& file, uint64_t acknowledged,
                           bool complete) {
    tftp::TransferEnd end;
    end.client = udp::endpoint(make_address(client), 40000);
    end.file = fs::canonical(file);
    end.size = 10000;
    end.acknowledged = acknowledged;
    end.complete = complete;
    return end;
}

TEST(FetchLedger, AWholeTransferToTheModuleProvesOneFetch) {
    korvan::test::TempDir dir;
    const auto image = dir.write("fw.bin", std::string(10000, 'x'));
    const auto other = dir.write("other.bin", std::string(10000, 'y'));
    const auto before = std::chrono::steady_clock::now();
    FetchLedger ledger;
    ledger.record(transfer("127.0.0.1", image, 4096, false));  // broken off
    ledger.record(transfer("127.0.0.2", image, 10000, true));  // another host
    ledger.record(transfer("127.0.0.1", other, 10000, true));  // another file
    auto fetched = ledger.claim("127.0.0.1", image, before, 0ms);
    EXPECT_FALSE(fetched.complete);
    EXPECT_EQ(fetched.bytes, 4096u);

    // Two modules at one address need a whole transfer each.
    ledger.record(transfer("127.0.0.1", image, 10000, true));
    EXPECT_TRUE(ledger.claim("127.0.0.1", image, before, 0ms).complete);
    EXPECT_FALSE(ledger.claim("127.0.0.1", image, before, 0ms).complete);

    // A transfer that ended before the module was told to fetch proves nothing.
    ledger.record(transfer("127.0.0.1", image, 10000, true));
    EXPECT_FALSE(
        ledger.claim("127.0.0.1", image, std::chrono::steady_clock::now() + 1s, 0ms).complete);

    // A report still on its way is waited for.
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        ledger.record(transfer("127.0.0.3", image, 10000, true));
    });
    EXPECT_TRUE(ledger.claim("127.0.0.3", image, before, 5s).complete);
    late.join();
}

}  // namespace
