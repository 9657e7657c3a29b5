// The update run and a flasher's warnings: an FPGA update whose fast transfer
// falls back goes on, and the fall back is in the run log and reaches the face.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flash/spi/bit_reverse.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "support/temp_dir.h"
#include "transfer/curl_client.h"
#include "transfer/md5.h"
#include "transfer/sha256.h"
#include "transfer/url.h"
#include "update/component_row.h"
#include "update/download_run.h"
#include "update/flash_run.h"
#include "update/run_plan.h"
#include "update/run_result.h"
#include "update/session_journal.h"
#include "update/update_journal.h"

namespace {

using nlohmann::json;

// The run's log lines while it lives.
class LogCapture {
public:
    LogCapture()
        : m_previous(spdlog::default_logger()),
          m_logger(std::make_shared<spdlog::logger>(
              "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(m_text))) {
        m_logger->set_pattern("[%l] %v");
        spdlog::set_default_logger(m_logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
    std::shared_ptr<spdlog::logger> m_previous;
    std::shared_ptr<spdlog::logger> m_logger;
};

// An FPGA flash on a virtual chip, and a device whose install description
// writes the same image to it once per entry of `descriptions`.
struct FpgaOnVirtualChip {
    explicit FpgaOnVirtualChip(bool ignore_a_page, std::uint32_t location = 0x7100)
        : flash(std::make_shared<korvan::lab::SpiNorFlash>(korvan::lab::SpiNorTiming{
              std::chrono::nanoseconds(0), std::chrono::milliseconds(5)})),
          chip(d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device",
                                              location)),
          location_key(fmt::format("loc:{:08X}", location + 2)) {
        if (ignore_a_page)
            flash->inject_ignored_page(0x100);  // the fast transport sees it and falls back
        chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));
        std::string image(1000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<char>(i * 7 % 251);
        std::ofstream(path, std::ios::binary) << image;
    }

    // The image as the flash holds it (the FPGA's bits reversed).
    std::vector<std::uint8_t> flash_image() const {
        std::vector<std::uint8_t> image;
        for (std::size_t i = 0; i < 1000; ++i)
            image.push_back(spi_flash::reverse_bits(static_cast<std::uint8_t>(i * 7 % 251)));
        return image;
    }

    json device(const std::vector<std::string>& descriptions) const {
        json components = json::array();
        for (const std::string& description : descriptions)
            components.push_back(json::array({{{"description", description},
                                               {"method", "fpgaflasher"},
                                               {"connection", "uart-fpgaflash"},
                                               {"update", true},
                                               {"local_path", path}}}));
        return {{"connections", json::array({{{"id", "uart-fpgaflash"},
                                              {"params",
                                               {{"vid", 0x0403},
                                                {"pid", 0x6010},
                                                {"interface", 2},
                                                {"location", location_key}}}}})},
                {"install", {{"components", components}}}};
    }

    std::shared_ptr<korvan::lab::SpiNorFlash> flash;
    d2xx_virtual::ScopedChip chip;
    std::string location_key;  // of interface B
    korvan::test::TempDir dir;
    std::string path = (dir / "fpga.bin").string();
};

TEST(FlashRunWarnings, AFallBackIsLoggedAndReachesTheFace) {
    FpgaOnVirtualChip bench(true);
    const json device = bench.device({"FPGA"});
    korvan::update::Events events;
    std::vector<std::string> shown;
    events.warning = [&](std::size_t index, const std::string& text) {
        EXPECT_EQ(index, 0u);
        shown.push_back(text);
    };
    LogCapture log;
    std::string error;
    korvan::update::FlashRun run;
    ::testing::internal::CaptureStdout();
    const auto outcome = run.run(device, {}, nullptr, events, &error);
    ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(outcome.all_updated()) << error;
    const std::string warning =
        "FPGA: fast transfer failed (the flash did not take the page at 0x000100); continuing "
        "with the slower compatible one";
    EXPECT_EQ(shown, std::vector<std::string>{warning});
    EXPECT_NE(log.text().find("[warning] " + warning), std::string::npos) << log.text();
}

// The FPGA's erase, program and verify cannot stop: a cancel asked then is
// kept, the FPGA ends updated and the entry after it never starts.
TEST(FlashRunCancel, ACancelDuringAStepThatCannotStopWaitsForItsEnd) {
    FpgaOnVirtualChip bench(false);
    korvan::update::FlashRun run;
    korvan::update::Events events;
    std::optional<korvan::update::CancelAnswer> answer;
    std::vector<std::string> started;
    events.component_started = [&](std::size_t, const std::string& description) {
        started.push_back(description);
    };
    events.progress = [&](std::size_t, const korvan::update::ProgressRecord& report) {
        if (!answer && !report.cancellable)
            answer = run.cancel();
    };
    std::string error;
    ::testing::internal::CaptureStdout();
    const auto outcome = run.run(bench.device({"FPGA", "FPGA again"}), {}, nullptr, events, &error);
    ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->deferred);
    EXPECT_EQ(answer->component, "FPGA");
    EXPECT_EQ(error, "");
    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_EQ(outcome.outcome(0), korvan::update::ComponentOutcome::Updated);
    EXPECT_EQ(outcome.outcome(1), korvan::update::ComponentOutcome::Skipped);
    EXPECT_EQ(korvan::update::result_of(outcome, error), korvan::update::RunResult::Cancelled);
    EXPECT_EQ(started, std::vector<std::string>{"FPGA"});
}

// Which components a model's "parallel" groups put together, and in what
// order the stages run.
TEST(RunStages, GroupsRunTogetherTheRestInCatalogOrder) {
    using Stages = std::vector<std::vector<std::size_t>>;
    // Keys in catalog order, each on the connection named beside it.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"dante", "net"}, {"fpga", "usb-b"}, {"pic", "usb-a"}, {"stm32", "usb-a"}};
    std::vector<json> entries;
    for (const auto& [key, connection] : keys)
        entries.push_back({{"connection", connection}});
    std::vector<korvan::update::PlannedComponent> planned;
    for (std::size_t i = 0; i < keys.size(); ++i)
        planned.push_back({&entries[i], "", keys[i].first, keys[i].first});
    struct Case {
        const char* parallel;
        Stages stages;
    };
    const Case cases[] = {
        {"null", {{0}, {1}, {2}, {3}}},
        {R"([["dante", "fpga"]])", {{0, 1}, {2}, {3}}},
        // A group runs where its first member stands; the rest keeps its order.
        {R"([["fpga", "dante"], ["pic"]])", {{0, 1}, {2}, {3}}},
        {R"([["dante", "stm32"]])", {{0, 3}, {1}, {2}}},
        // Two on one connection never run at once: the second runs after.
        {R"([["dante", "fpga", "pic", "stm32"]])", {{0, 1, 2}, {3}}},
        // Unknown keys and malformed entries change nothing.
        {R"([["mcu", "dsp"], "fpga", [1, 2]])", {{0}, {1}, {2}, {3}}},
        {R"({"fpga": true})", {{0}, {1}, {2}, {3}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(korvan::update::run_stages(planned, json::parse(c.parallel)), c.stages)
            << c.parallel;
}

// Components that the model lets run together: each on its own connection
// and thread, a cancel or a failure stopping the others at their next safe
// point, the stage after them never starting.
TEST(FlashRunParallel, AGroupRunsTogetherAndStopsTogether) {
    using O = korvan::update::ComponentOutcome;
    FpgaOnVirtualChip first(false, 0x7100);
    FpgaOnVirtualChip second(false, 0x7200);
    // An entry of component `key` on `connection`; "dummy" is a flasher
    // whose first two phases can stop at once.
    auto entry = [&](const std::string& description, const std::string& connection,
                     const std::string& method) {
        return json::array({{{"description", description},
                             {"method", method},
                             {"connection", connection},
                             {"update", true},
                             {"local_path", first.path}}});
    };
    auto fpga_on = [](const std::string& id, const std::string& location) {
        return json{{"id", id},
                    {"params",
                     {{"vid", 0x0403}, {"pid", 0x6010}, {"interface", 2}, {"location", location}}}};
    };
    const json connections = json::array({fpga_on("one", first.location_key),
                                          fpga_on("two", second.location_key),
                                          fpga_on("gone", "loc:0000FF02"),
                                          {{"id", "dummy"}, {"params", json::object()}}});
    struct Case {
        const char* name;
        json components;  // "a" and "b" run together, "c" after them
        bool cancel;      // while A cannot stop and B can
        std::vector<O> outcomes;
        bool failed;
    };
    const Case cases[] = {
        {"both programmed",
         {{"a", entry("A", "one", "fpgaflasher")},
          {"b", entry("B", "two", "fpgaflasher")},
          {"c", entry("C", "one", "fpgaflasher")}},
         false,
         {O::Updated, O::Updated, O::Updated},
         false},
        // The FPGA cannot stop: it finishes; the dummy stops at once.
        {"cancelled",
         {{"a", entry("A", "one", "fpgaflasher")},
          {"b", entry("B", "dummy", "dummyflasher")},
          {"c", entry("C", "two", "fpgaflasher")}},
         true,
         {O::Updated, O::Cancelled, O::Skipped},
         false},
        // B's chip is gone: A finishes the step it cannot stop.
        {"one fails",
         {{"a", entry("A", "one", "fpgaflasher")},
          {"b", entry("B", "gone", "fpgaflasher")},
          {"c", entry("C", "two", "fpgaflasher")}},
         false,
         {O::Updated, O::Failed, O::Skipped},
         true},
        // A failure stops a component that can stop.
        {"one fails beside one that stops",
         {{"a", entry("A", "dummy", "dummyflasher")},
          {"b", entry("B", "gone", "fpgaflasher")},
          {"c", entry("C", "two", "fpgaflasher")}},
         false,
         {O::Cancelled, O::Failed, O::Skipped},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        first.flash->load(0, std::vector<std::uint8_t>(4096, 0xFF));
        second.flash->load(0, std::vector<std::uint8_t>(4096, 0xFF));
        const json device = {{"connections", connections},
                             {"install", {{"components", c.components}}}};
        korvan::update::FlashRun run;
        korvan::update::Events events;
        std::vector<std::string> order;  // "+A" started, "-A" ended
        std::optional<korvan::update::CancelAnswer> answer;
        events.component_started = [&](std::size_t index, const std::string&) {
            order.push_back("+" + std::string(1, static_cast<char>('A' + index)));
        };
        events.component_ended = [&](std::size_t index, korvan::update::ComponentOutcome) {
            order.push_back("-" + std::string(1, static_cast<char>('A' + index)));
        };
        // Asked once A is in a step it cannot stop, at a report of B that can.
        bool a_busy = false;
        events.progress = [&](std::size_t index, const korvan::update::ProgressRecord& report) {
            a_busy = a_busy || (index == 0 && !report.cancellable);
            if (c.cancel && !answer && a_busy && index == 1 && report.cancellable)
                answer = run.cancel();
        };
        std::string error;
        ::testing::internal::CaptureStdout();
        const auto outcome = run.run(device, {}, json::parse(R"([["a", "b"]])"), events, &error);
        ::testing::internal::GetCapturedStdout();

        ASSERT_EQ(outcome.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(outcome.outcome(i), c.outcomes[i]) << outcome.summary();
        EXPECT_EQ(!error.empty(), c.failed) << error;
        EXPECT_FALSE(run.holds_flasher());
        // A and B both start before either ends; C only after both.
        ASSERT_GE(order.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
                  (std::vector<std::string>{"+A", "+B"}));
        const bool c_ran = c.outcomes[2] != O::Skipped;
        EXPECT_EQ(order.size(), c_ran ? 6u : 4u);
        if (c_ran) {
            EXPECT_EQ(order[4], "+C");
        }
        if (c.cancel) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_TRUE(answer->deferred);
            EXPECT_EQ(answer->component, "A");
        }
        // What the FPGA finished is whole in its flash.
        if (c.outcomes[0] == O::Updated) {
            EXPECT_EQ(first.flash->read(0, 1000), first.flash_image());
        }
        if (c_ran) {
            EXPECT_EQ(second.flash->read(0, 1000), first.flash_image());
        }
    }
}

}  // namespace

namespace {

// Another program replaces the file after its check, before it is flashed:
// the device still gets the bytes that were checked, and the journal
// records their digest.
TEST(FlashRunStaged, AFileSwappedAfterItsCheckIsNotWhatIsFlashed) {
    FpgaOnVirtualChip bench(false);
    const std::string checked = korvan::test::read_file(bench.path);
    json device = bench.device({"FPGA"});
    json& entry = device["install"]["components"][0][0];
    entry.erase("local_path");
    entry.erase("update");
    entry["file"] = path_to_file_url(bench.path);
    entry["md5"] = md5_file(bench.path);
    device["install"]["components"] = {{"fpga", device["install"]["components"][0]}};
    device["connections"][0]["status"] = "ok";

    korvan::test::TempDir cache("korvan-cache");
    CurlClient client;
    korvan::update::DownloadRun download;
    korvan::update::ComponentRow row;
    row.selected = true;
    ASSERT_EQ(download.run(device, {row}, client, cache.path(), {}), 1);

    // The swap, as a second program would make it.
    std::ofstream(bench.path, std::ios::binary | std::ios::trunc) << std::string(1000, '\x5a');

    korvan::test::TempDir state("korvan-state");
    korvan::update::SessionJournal journal;
    journal.open(state / "updates.sqlite", "run.log", {});
    journal.run_starting(device);
    std::string error;
    korvan::update::FlashRun run;
    korvan::update::Events events;
    events.component_started = [&](std::size_t index, const std::string&) {
        journal.component_started(index);
    };
    ::testing::internal::CaptureStdout();
    const auto outcome = run.run(device, {}, nullptr, events, &error);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(outcome.all_updated()) << error;
    journal.component_ended(0, korvan::update::ComponentOutcome::Updated);
    ASSERT_TRUE(journal.usable()) << journal.problem();

    EXPECT_EQ(bench.flash->read(0, 1000), bench.flash_image());
    Sha256 sha256;
    sha256.update(checked.data(), checked.size());
    const auto attempts = journal.attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].digest, "sha256:" + sha256.final());
}

}  // namespace
