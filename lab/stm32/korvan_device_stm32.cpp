/*
 * Creates the bootloader, registers it with the device under a parity test, and returns the same
 * shared object.
 */
#include "lab/stm32/korvan_device_stm32.h"

namespace korvan::lab {

std::shared_ptr<Stm32Bootloader> add_stm32(KorvanDevice& device, Stm32Options options) {
    auto stm32 = std::make_shared<Stm32Bootloader>(options);
    device.add_uart_peer(stm32, [](const d2xx_virtual::LineState& line) {
        return line.settings.parity == 2;  // even
    });
    return stm32;
}

}  // namespace korvan::lab
