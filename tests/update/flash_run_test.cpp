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

#include <nlohmann/json.hpp>

#include "lab/d2xx_virtual/chip.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "support/temp_dir.h"
#include "update/flash_run.h"
#include "update/run_result.h"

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
    explicit FpgaOnVirtualChip(bool ignore_a_page)
        : flash(std::make_shared<korvan::lab::SpiNorFlash>(korvan::lab::SpiNorTiming{
              std::chrono::nanoseconds(0), std::chrono::milliseconds(5)})),
          chip(d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device",
                                              0x7100)) {
        if (ignore_a_page)
            flash->inject_ignored_page(0x100);  // the fast transport sees it and falls back
        chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));
        std::string image(1000, '\0');
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<char>(i * 7 % 251);
        std::ofstream(path, std::ios::binary) << image;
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
                                                {"location", "loc:00007102"}}}}})},
                {"install", {{"components", components}}}};
    }

    std::shared_ptr<korvan::lab::SpiNorFlash> flash;
    d2xx_virtual::ScopedChip chip;
    korvan::test::TempDir dir;
    std::string path = (dir / "fpga.bin").string();
};

TEST(FlashRunWarnings, AFallBackIsLoggedAndReachesTheFace) {
    FpgaOnVirtualChip bench(true);
    const json device = bench.device({"FPGA"});
    korvan::update::OwnedFlashSlot slot;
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
    const auto outcome = run.run(device, {}, slot.view(), events, &error);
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
    korvan::update::OwnedFlashSlot slot;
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
    const auto outcome =
        run.run(bench.device({"FPGA", "FPGA again"}), {}, slot.view(), events, &error);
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

}  // namespace
