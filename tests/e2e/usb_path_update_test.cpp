// The whole lab update through the product's own USB path: the same App and
// wizard, the FTDI access layer, the usb backend module and Debian's
// libftdi1, on the lab device emulated at the USB level (lab/usb) instead of
// the virtual backend. Afterwards the images sit in the lab device exactly as
// after an update through the virtual backend.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/usb/ft2232h.h"
#include "lab_session.h"
#include "support/hermetic.h"
#include "support/temp_dir.h"
#include "wx_test_env.h"

using namespace korvan::test;
namespace lab_ns = korvan::lab;

namespace {

// The chip on bus 2 behind port 3 of the root hub: interface A's location id
// is 2 << 24 | (3 << 16) << 4 | 1.
const char* const kLocationA = "loc:02300001";
const char* const kLocationB = "loc:02300002";

struct UsbBench {
    std::unique_ptr<LabBench> lab;
    std::unique_ptr<korvan::usb_lab::PluggedFt2232h> chip;
};

korvan::usb_lab::Ft2232hOptions on_bus_2_port_3() {
    korvan::usb_lab::Ft2232hOptions options;
    options.bus = 2;
    options.ports = {3};
    return options;
}

#define KORVAN_START_USB_BENCH(bench)                                           \
    KORVAN_REQUIRE_NETNS();                                                     \
    KORVAN_REQUIRE_TOOLKIT();                                                   \
    UsbBench bench;                                                             \
    try {                                                                       \
        bench.lab = std::make_unique<LabBench>();                               \
    } catch (const std::exception& e) {                                         \
        GTEST_SKIP() << "the lab's Dante module cannot run here: " << e.what(); \
    }                                                                           \
    bench.chip = std::make_unique<korvan::usb_lab::PluggedFt2232h>(             \
        bench.lab->device().device->shared_chip(), on_bus_2_port_3());

}  // namespace

TEST(UsbPathUpdate, WholeUpdateThroughLibftdi1) {
    KORVAN_START_USB_BENCH(bench);
    PrivateTemp temp;
    LabApp app(lab_ns::lab_catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update(app, {}, "usb-path-update");

    EXPECT_EQ(run.step, "\u2705\uFE0F Update successful.");
    EXPECT_TRUE(run.messages.empty());
    // Discovery found the chip at the location ids its USB port gives.
    const std::string device = app.session().device().dump();
    EXPECT_NE(device.find(kLocationA), std::string::npos) << device;
    EXPECT_NE(device.find(kLocationB), std::string::npos) << device;

    auto& lab = *bench.lab;
    auto fpga = read_bytes(lab_ns::lab_files_dir() / "fpga-1.1.0.bin");
    for (auto& byte : fpga)
        byte = spi_flash::reverse_bits(byte);
    EXPECT_EQ(lab.device().spi_flash->read(0, fpga.size()), fpga);
    const auto stm32 = read_bytes(lab_ns::lab_files_dir() / "stm32-1.1.0.bin");
    auto& bootloader = *lab.device().stm32;
    EXPECT_EQ(bootloader.memory(bootloader.flash_start(), stm32.size()), stm32);
    EXPECT_EQ(read_bytes(lab.dante().received_image()),
              read_bytes(lab_ns::lab_files_dir() / "dante-4.3.0.dnt"));
    // The chip ran the line settings the flashers asked for.
    EXPECT_EQ((**bench.chip).settings(1).bit_mode, 0x04) << "FPGA flash: sync bit-bang";
    // Kept beside the screenshots (scripts/run-lab --usb shows it).
    std::ofstream(artifact_dir("e2e") / "usb-path-update.log") << read_log();
}

TEST(UsbPathUpdate, CableDisconnectedDuringTheSpiWriteFailsTheUpdate) {
    KORVAN_START_USB_BENCH(bench);
    PrivateTemp temp;
    LabApp app(lab_ns::lab_catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update_pulling_during_fpga_programming(
        app, [&] { (**bench.chip).disconnect(); }, "usb-path-disconnected");

    EXPECT_EQ(run.detail, "\u274C\uFE0F Update failed.");
    EXPECT_EQ(run.step, "Updating: FPGA");
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].title, "Update failed");
    const std::string log = read_log();
    EXPECT_NE(log.find("update failed: " + run.messages[0].message), std::string::npos) << log;
}

// No udev rule: the chip is listed but cannot be opened. The user is told why
// and what to do, and the log says so too; with the rule in place (the fault
// gone) "Retry" goes on to a whole update.
TEST(UsbPathUpdate, NoPermissionNamesTheUdevRuleAndRetryGoesOn) {
    KORVAN_START_USB_BENCH(bench);
    korvan::usb_lab::UsbFaults faults;
    faults.no_permission = true;
    (**bench.chip).set_faults(faults);
    PrivateTemp temp;
    LabApp app(lab_ns::lab_catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update(app, {}, "usb-path-no-permission", [&](const ShownMessage&) {
        (**bench.chip).set_faults({});  // the user installs the rule
        return wxID_YES;                // Retry
    });

    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].title, "Unable to read device identification");
    const std::string& message = run.messages[0].message;
    for (const char* part :
         {"permission denied", "60-korvan-ftdi.rules", "udevadm control --reload-rules"})
        EXPECT_NE(message.find(part), std::string::npos) << part << " in:\n" << message;
    EXPECT_EQ(run.step, "\u2705\uFE0F Update successful.");
    const std::string log = read_log();
    EXPECT_NE(log.find("permission denied. The udev rule 60-korvan-ftdi.rules"), std::string::npos)
        << log;
}
