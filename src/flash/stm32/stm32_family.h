#pragma once
// The STM32 family: components of method "stm32flasher", programmed through
// the chip's ROM UART bootloader on the device's command UART ("uart-cli",
// established when the device answers its identification there).
#include "flash/device_family.h"
#include "flash/ftdi_params.h"

namespace korvan::flash {

using Stm32Params = FtdiPortParams;

Stm32Params stm32_params(const nlohmann::json& connection, bool complete = true);

const DeviceFamily& stm32_family();

}  // namespace korvan::flash
