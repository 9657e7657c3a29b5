#include "lab/spi_flash/spi_flash_pins.h"

#include <utility>

namespace korvan::lab {

SpiFlashPins::SpiFlashPins(std::shared_ptr<SpiNorFlash> flash, SpiPinMap map)
    : m_flash(std::move(flash)), m_map(map) {}

uint8_t SpiFlashPins::inputs() const {
    return m_flash->data_out() ? 0xFF : static_cast<uint8_t>(~(1u << m_map.miso));
}

uint8_t SpiFlashPins::on_sample(uint8_t outputs, uint8_t direction) {
    // A pin the chip does not drive floats high (the chip's pull-ups).
    auto level = [&](int pin) {
        if (pin < 0)
            return true;
        const uint8_t bit = static_cast<uint8_t>(1u << pin);
        return !(direction & bit) || (outputs & bit) != 0;
    };
    auto driven = [&](int pin) { return pin >= 0 && (direction & (1u << pin)) != 0; };
    const bool reset = level(m_map.reset);
    if (driven(m_map.reset) && driven(m_map.reset_inverted) && level(m_map.reset_inverted) == reset)
        ++m_reset_conflicts;
    m_flash->set_fpga_reset_line(reset);
    m_flash->step(level(m_map.cs), level(m_map.sck), level(m_map.mosi));
    return inputs();
}

}  // namespace korvan::lab
