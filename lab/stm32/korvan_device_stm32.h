#pragma once
// The lab's STM32 on interface A of a lab Korvan device, beside its command
// line: the bootloader has the line whenever the host sets even parity (the
// flasher's 8E1), the command line otherwise (115200 8N1).
#include <memory>

#include "lab/device/korvan_device.h"
#include "lab/stm32/stm32_bootloader.h"

namespace korvan::lab {

std::shared_ptr<Stm32Bootloader> add_stm32(KorvanDevice& device, Stm32Options options = {});

}  // namespace korvan::lab
