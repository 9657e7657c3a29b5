// The session's download as both faces drive it: a cancel stops the download
// under way, or the next one when none is, and is then used up, so that the
// user can download again.
#include "update/update_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/hermetic.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/download_job.h"
#include "transfer/md5.h"

namespace {

using korvan::test::HttpServer;
using korvan::test::TempDir;
using korvan::update::Events;
using korvan::update::UpdateSession;
using nlohmann::json;

TEST(UpdateSessionDownload, ACancelStopsOneDownloadAndIsThenUsedUp) {
    KORVAN_REQUIRE_NETNS();
    TempDir served("session-served");
    TempDir cache("session-cache");
    {
        std::ofstream file(served.path() / "fpga.bin", std::ios::binary);
        file << std::string(8000, 'x');
    }
    HttpServer server(served.path());
    UpdateSession session("{}", cache.path());
    auto use = [&](const std::string& path) {
        session.state().device = {
            {"install",
             {{"components",
               {{"fpga", json::array({{{"description", "FPGA"},
                                       {"file", server.url(path)},
                                       {"md5", md5_file(served.path() / "fpga.bin")}}})}}}}}};
    };

    // At 1 KB/s: cancelled from the progress report, as the wizard's dialog does.
    use("/slow/fpga.bin");
    int reports = 0;
    Events events;
    events.download = [&](const DownloadJob::Snapshot&) {
        ++reports;
        EXPECT_TRUE(session.cancel());
    };
    EXPECT_THROW(session.download({true}, events), TransferCancelled);
    EXPECT_GT(reports, 0);

    // Used up: the next download fetches and verifies the file.
    use("/fpga.bin");
    EXPECT_EQ(session.download({true}, {}), 1);
    EXPECT_TRUE(session.device()["install"]["components"]["fpga"][0].contains("local_path"));

    // A cancel with nothing under way stops the next download before it
    // starts, and only that one.
    EXPECT_TRUE(session.cancel());
    EXPECT_THROW(session.download({true}, {}), TransferCancelled);
    EXPECT_EQ(session.download({true}, {}), 1);
}

}  // namespace
