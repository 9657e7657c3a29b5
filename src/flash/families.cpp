// The product's device families, one line each.
#include "flash/dante/dante_family.h"
#include "flash/family_registry.h"
#include "flash/spi/fpga_family.h"
#include "flash/stm32/stm32_family.h"

namespace korvan::flash {

std::vector<const DeviceFamily*> product_families() {
    return {
        &dante_family(),
        &fpga_family(),
        &stm32_family(),
    };
}

}  // namespace korvan::flash
