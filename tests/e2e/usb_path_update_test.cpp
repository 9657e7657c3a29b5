// The whole lab update through the product's own USB path: the same App and
// wizard, the FTDI access layer, the usb backend module, Debian's libftdi1 and
// libusb, on the lab device emulated below libusb (lab/usb: a umockdev
// testbed) instead of the virtual backend. Afterwards the images sit in the
// lab device exactly as after an update through the virtual backend.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "flash/spi/bit_reverse.h"
#include "lab/korvan_lab/lab_catalog.h"
#include "lab/usb/plugged_ft2232h.h"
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
    korvan::usb_lab::UsbBus bus;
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
        bench.bus, bench.lab->device().device->shared_chip(), on_bus_2_port_3());

}  // namespace

TEST(UsbPathUpdate, WholeUpdateThroughLibftdi1) {
    KORVAN_START_USB_BENCH(bench);
    PrivateTemp temp;
    LabApp app(bench.lab->catalog_text());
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
    LabApp app(bench.lab->catalog_text());
    AppInstanceGuard guard(&app);
    const LabRun run = run_lab_update_pulling_during_fpga_programming(
        app, [&] { bench.chip->pull_cable(); }, "usb-path-disconnected");

    EXPECT_EQ(run.step, "\u274C\uFE0F Update failed.");
    EXPECT_EQ(run.detail.rfind("FPGA failed: ", 0), 0u) << run.detail;
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].title, "Update failed");
    const std::string log = read_log();
    EXPECT_NE(log.find("update failed: " + run.messages[0].message), std::string::npos) << log;
}

// The process as the user without the udev rule: its effective user and
// groups become nobody's, so the device node's mode (root's, 0664) counts,
// while root's threads already running keep what they opened. The folders
// the program writes to are given to that user for the while.
class AsUserWithoutTheRule {
public:
    AsUserWithoutTheRule(std::string node, const std::vector<std::filesystem::path>& writable)
        : m_node(std::move(node)) {
        if (geteuid() != 0) {
            // Already a user: the node is taken from them instead.
            chmod(m_node.c_str(), 0444);
            return;
        }
        m_writable = writable;
        give(kNobody, kNogroup);
        m_groups.resize(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
        if (getgroups(static_cast<int>(m_groups.size()), m_groups.data()) < 0)
            m_groups.clear();
        m_dropped = setgroups(0, nullptr) == 0 && setegid(kNogroup) == 0 && seteuid(kNobody) == 0;
    }
    // The user installs the rule.
    void install_rule() {
        if (m_dropped) {
            m_dropped = false;
            // Root again, or every later test runs as nobody.
            EXPECT_EQ(seteuid(0), 0);
            EXPECT_EQ(setegid(0), 0);
            EXPECT_EQ(setgroups(m_groups.size(), m_groups.data()), 0);
            give(0, 0);  // with what the program made there meanwhile
        }
        chmod(m_node.c_str(), 0666);
    }
    ~AsUserWithoutTheRule() { install_rule(); }
    bool dropped() const { return m_dropped || geteuid() != 0; }

private:
    void give(uid_t user, gid_t group) const {
        for (const auto& folder : m_writable) {
            std::error_code error;
            for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
                 !error && it != std::filesystem::recursive_directory_iterator(); ++it)
                EXPECT_EQ(lchown(it->path().c_str(), user, group), 0) << it->path();
            EXPECT_EQ(lchown(folder.c_str(), user, group), 0) << folder;
        }
    }

    static constexpr uid_t kNobody = 65534;
    static constexpr gid_t kNogroup = 65534;
    std::string m_node;
    std::vector<std::filesystem::path> m_writable;
    std::vector<gid_t> m_groups;
    bool m_dropped = false;
};

// No udev rule: the chip is listed but cannot be opened. The user is told why
// and what to do (once, not as a device without identification), and the
// log says so too; with the rule in place "Retry" goes on to a whole update.
TEST(UsbPathUpdate, NoPermissionNamesTheUdevRuleAndRetryGoesOn) {
    KORVAN_START_USB_BENCH(bench);
    PrivateTemp temp;
    LabApp app(bench.lab->catalog_text());
    AppInstanceGuard guard(&app);
    AsUserWithoutTheRule user(bench.chip->node_file(), {temp.dir().path()});
    ASSERT_TRUE(user.dropped());
    const LabRun run = run_lab_update(app, {}, {}, [&](const ShownMessage&) {
        user.install_rule();
        return wxID_YES;  // Retry
    });

    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].title, "Device not accessible");
    const std::string& message = run.messages[0].message;
    for (const char* part :
         {"permission denied", "60-korvan-ftdi.rules", "udevadm control --reload-rules"})
        EXPECT_NE(message.find(part), std::string::npos) << part << " in:\n" << message;
    EXPECT_EQ(run.step, "\u2705\uFE0F Update successful.");
    const std::string log = read_log();
    EXPECT_NE(log.find("permission denied. The udev rule 60-korvan-ftdi.rules"), std::string::npos)
        << log;
}
