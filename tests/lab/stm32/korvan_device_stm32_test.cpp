// The STM32 beside the command line on the lab Korvan device's interface A.
#include <gtest/gtest.h>

#include <random>

#include "flash/stm32/stm32_flasher.h"
#include "ftdi/ftdi.h"
#include "lab/stm32/korvan_device_stm32.h"
#include "support/temp_dir.h"

using namespace korvan;

namespace {

// Sends "id" at 115200 8N1 and returns what arrives within a second.
std::string ask_id(const std::string& location) {
    ftdi_context* ctx = ftdi_new();
    ftdi_init(ctx);
    std::string answer;
    if (ftdi_usb_open_location(ctx, 0x0403, 0x6010, location.c_str()) == 0) {
        ftdi_set_baudrate(ctx, 115200);
        ftdi_set_line_property(ctx, BITS_8, STOP_BIT_1, NONE);
        ftdi_tcioflush(ctx);
        const unsigned char cmd[] = {'i', 'd', '\r', '\n'};
        ftdi_write_data(ctx, cmd, sizeof cmd);
        unsigned char buf[512];
        for (int i = 0; i < 20 && answer.find("CLI>") == std::string::npos; ++i) {
            const int n = ftdi_read_data_with_timeout(ctx, buf, sizeof buf, 50);
            if (n > 0)
                answer.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        }
        ftdi_usb_close(ctx);
    }
    ftdi_free(ctx);
    return answer;
}

}  // namespace

TEST(LabKorvanDeviceStm32, FlasherAndCommandLineShareInterfaceA) {
    lab::KorvanDevice device;
    auto stm32 = lab::add_stm32(device);
    const auto location = device.location_key('A');

    EXPECT_NE(ask_id(location).find("korvan-demo"), std::string::npos);

    test::TempDir dir;
    std::vector<uint8_t> image(3000);
    std::mt19937 gen(3);
    for (auto& b : image)
        b = static_cast<uint8_t>(gen());
    const auto path = dir.write("fw.bin", std::string(image.begin(), image.end()));
    Stm32Flasher flasher(0x0403, 0x6010, 1, location);
    EXPECT_TRUE(flasher.flash(path.string()));
    const auto flash = stm32->flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(stm32->resets(), 1u);
    // The lab device's chip offers Get Checksum: verified by one CRC, nothing read back.
    EXPECT_EQ(stm32->commands_run(0xA1), 1u);
    EXPECT_EQ(stm32->commands_run(0x11), 0u);

    // Back at 8N1 the command line answers again.
    EXPECT_NE(ask_id(location).find("korvan-demo"), std::string::npos);
}
