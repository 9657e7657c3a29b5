#pragma once
// The complete lab device: a Korvan device (virtual FT2232H) whose command
// line answers with the lab catalog's model, with the STM32 bootloader beside
// the command line on interface A and the FPGA's SPI flash on interface B.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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
// Its identification is the lab catalog's fixed record (versions 1.0.0).
// Keeps the update locks of devices in a folder of this process's own (a
// lab's or a replay's devices exist only inside it); make_lab_device calls it.
void keep_device_locks_in_this_process();

LabDevice make_lab_device(KorvanDeviceOptions options = {}, Stm32Options stm32 = {});

// A lab device that says what is really in its flash: its identification
// carries the versions of the images in its SPI and STM32 flash (their
// version records) and `dante_version()` for its Dante module. A controller
// whose STM32 image is not whole (an interrupted update) answers nothing on
// its command line. The flashes hold the factory images (1.0.0) until
// keep_memories_in() replaces them.
LabDevice make_truthful_lab_device(KorvanDeviceOptions options,
                                   std::function<std::string()> dante_version,
                                   Stm32Options stm32 = {});

// Keeps the device's SPI and STM32 flash in files under `dir` (spi.bin,
// stm32.bin) from now on: every write lands there as it is made, so a
// program killed mid-update leaves them half-written as a real device would
// be. A memory the folder holds from an earlier run replaces the device's.
void keep_memories_in(LabDevice& device, const std::filesystem::path& dir);

}  // namespace korvan::lab
