// Programming the lab flash on interface B the way the FPGA flasher does it,
// through the product's USB path, with a byte lost between the chip and the
// host on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lab/d2xx_virtual/chip.h"
#include "flash/spi/bit_reverse.h"
#include "flash/spi/ftdi_flash.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "lab/usb/plugged_ft2232h.h"
#include "support/temp_dir.h"

namespace {

constexpr uint8_t kInB = 0x83;  // interface B's bulk IN endpoint

// A byte of the read-back lost on its way to the host: the programming either
// ends in an error or leaves exactly the image in the flash - never a
// success over a wrong flash.
TEST(UsbPathFlash, ALostByteNeverEndsInAWrongFlashTakenForGood) {
    korvan::test::TempDir temp;
    std::vector<char> image(8192);
    std::mt19937 random(7);
    for (auto& byte : image)
        byte = static_cast<char>(random());
    const auto path = temp.write("fpga.bin", std::string(image.begin(), image.end()));
    std::vector<uint8_t> in_flash(image.begin(), image.end());
    for (auto& byte : in_flash)
        byte = spi_flash::reverse_bits(byte);

    for (const auto transport : {FtdiFlash::Transport::fast, FtdiFlash::Transport::compatible}) {
        SCOPED_TRACE(transport == FtdiFlash::Transport::fast ? "fast" : "compatible");
        auto flash = std::make_shared<korvan::lab::SpiNorFlash>(
            korvan::lab::SpiNorTiming{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)});
        const auto chip = d2xx_virtual::plug(
            d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device", 0));
        chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));
        korvan::usb_lab::UsbBus bus;
        korvan::usb_lab::PluggedFt2232h usb(bus, chip);

        bool ended_in_error = false;
        int verified = -1;
        std::string log;
        try {
            FtdiFlash programmer(0x0403, 0x6010, 2, 0,
                                 FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse);
            programmer.set_transport(transport);
            programmer.set_log_callback([&log](const std::string& line) { log += line + "\n"; });
            programmer.set_gpio(1, 0);
            programmer.flash_power(true);
            programmer.erase(0, 0, static_cast<unsigned>(image.size()));
            usb.node().lose_byte(kInB, 100);
            programmer.write(path.string(), 0, static_cast<unsigned>(image.size()));
            verified = programmer.verify(path.string(), 0, static_cast<unsigned>(image.size()));
        } catch (const std::exception& e) {
            ended_in_error = true;
            log += e.what();
        }
        chip->unplug();
        EXPECT_EQ(usb.node().bytes_lost(), 1u) << "no transfer carried the byte to lose";
        if (!ended_in_error && verified == 0) {
            EXPECT_EQ(flash->read(0, in_flash.size()), in_flash)
                << "a wrong flash verified: " << log;
        }
        std::cout << (ended_in_error ? "ended in an error" : "ended") << ", verify " << verified
                  << ":\n"
                  << log << std::endl;
    }
}

}  // namespace
