#pragma once
// The complete lab device: a Korvan device (virtual FT2232H) whose command
// line answers with the lab catalog's model, with the STM32 bootloader beside
// the command line on interface A and the FPGA's SPI flash on interface B.
#include <memory>

#include "lab/device/korvan_device.h"
#include "lab/spi_flash/spi_nor_flash.h"
#include "lab/stm32/stm32_bootloader.h"

namespace korvan::lab {

struct LabDevice {
    // Members in plug order: the chip first, its peers after it.
    std::unique_ptr<KorvanDevice> device;
    std::shared_ptr<SpiNorFlash> spi_flash;
    std::shared_ptr<Stm32Bootloader> stm32;
};

// Plugs in the complete lab device; it stays plugged in while the result lives.
LabDevice make_lab_device(KorvanDeviceOptions options = {});

}  // namespace korvan::lab
