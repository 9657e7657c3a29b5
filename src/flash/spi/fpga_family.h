#pragma once
// The FPGA configuration flash family: components of method "fpgaflasher",
// a SPI NOR flash behind interface B of the device's FTDI chip
// ("uart-fpgaflash", established when the interface can be opened).
#include "flash/device_family.h"
#include "flash/ftdi_params.h"
#include "flash/spi/ftdi_flash.h"

namespace korvan::flash {

struct FpgaParams {
    FtdiPortParams port;
    FtdiFlash::Transport transport = FtdiFlash::Transport::fast;
};

FpgaParams fpga_params(const nlohmann::json& connection, bool complete = true);

const DeviceFamily& fpga_family();

}  // namespace korvan::flash
