// The update run and a flasher's warnings: an FPGA update whose fast transfer
// falls back goes on, and the fall back is in the run log and reaches the face.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/d2xx_virtual/chip.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "support/temp_dir.h"
#include "update/flash_run.h"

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

TEST(FlashRunWarnings, AFallBackIsLoggedAndReachesTheFace) {
    auto flash = std::make_shared<korvan::lab::SpiNorFlash>(
        korvan::lab::SpiNorTiming{std::chrono::nanoseconds(0), std::chrono::milliseconds(5)});
    flash->inject_ignored_page(0x100);  // the fast transport sees it and falls back
    d2xx_virtual::ScopedChip chip(
        d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device", 0x7100));
    chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));

    korvan::test::TempDir dir;
    const std::string path = (dir / "fpga.bin").string();
    std::string image(1000, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path, std::ios::binary) << image;

    const json device = {
        {"connections", json::array({{{"id", "uart-fpgaflash"},
                                      {"params",
                                       {{"vid", 0x0403},
                                        {"pid", 0x6010},
                                        {"interface", 2},
                                        {"location", "loc:00007102"}}}}})},
        {"install",
         {{"components", json::array({json::array({{{"description", "FPGA"},
                                                    {"method", "fpgaflasher"},
                                                    {"connection", "uart-fpgaflash"},
                                                    {"update", true},
                                                    {"local_path", path}}})})}}}};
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

}  // namespace
