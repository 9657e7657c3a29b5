#include "lab/korvan_lab/lab_device.h"

#include "lab/korvan_lab/lab_catalog.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "lab/stm32/korvan_device_stm32.h"

namespace korvan::lab {

LabDevice make_lab_device(KorvanDeviceOptions options) {
    options.cli.id_record = lab_id_record();
    LabDevice lab;
    lab.device = std::make_unique<KorvanDevice>(std::move(options));
    lab.stm32 = add_stm32(*lab.device);
    lab.spi_flash = std::make_shared<SpiNorFlash>();
    lab.device->set_pin_peer(std::make_shared<SpiFlashPins>(lab.spi_flash));
    return lab;
}

}  // namespace korvan::lab
