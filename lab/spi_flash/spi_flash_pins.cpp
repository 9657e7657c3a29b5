/*
 * Translates the pin levels of an FTDI interface into bus steps of the lab flash, and the flash's
 * data-out level into the byte read back. Single samples and whole runs both pass through hear(),
 * so the two ways leave the same flash state and conflict count.
 */
#include "lab/spi_flash/spi_flash_pins.h"

#include <utility>

namespace korvan::lab {

SpiFlashPins::SpiFlashPins(std::shared_ptr<SpiNorFlash> flash, SpiPinMap map)
    : m_flash(std::move(flash)), m_map(map) {}

uint8_t SpiFlashPins::inputs() const {
    // With MISO on bit 4, a low data-out level reads as 0xEF.
    return m_flash->data_out() ? 0xFF : static_cast<uint8_t>(~(1u << m_map.miso));
}

namespace {

// A pin the board does not wire reads high.
bool level_of(uint8_t levels, int pin) {
    return pin < 0 || ((levels >> pin) & 1) != 0;
}

// Both reset lines driven: then they must differ.
bool both_resets_driven(const SpiPinMap& map, uint8_t direction) {
    auto driven = [&](int pin) { return pin >= 0 && (direction & (1u << pin)) != 0; };
    return driven(map.reset) && driven(map.reset_inverted);
}

}  // namespace

uint8_t SpiFlashPins::hear(uint8_t levels, bool conflicts_possible) {
    const bool reset = level_of(levels, m_map.reset);
    // The caller rules out undriven lines, which would both read high here and count as a
    // conflict.
    if (conflicts_possible && level_of(levels, m_map.reset_inverted) == reset)
        ++m_reset_conflicts;
    // The reset level goes first, so a command byte completed by this sample is counted under the
    // new level.
    m_flash->set_fpga_reset_line(reset);
    const bool miso = m_flash->step(level_of(levels, m_map.cs), level_of(levels, m_map.sck),
                                    level_of(levels, m_map.mosi));
    return miso ? 0xFF : static_cast<uint8_t>(~(1u << m_map.miso));
}

uint8_t SpiFlashPins::on_sample(uint8_t outputs, uint8_t direction) {
    // A pin the chip does not drive floats high (the chip's pull-ups).
    return hear(static_cast<uint8_t>(outputs | ~direction), both_resets_driven(m_map, direction));
}

void SpiFlashPins::on_samples(std::span<const uint8_t> bytes, uint8_t direction,
                              uint8_t* inputs_after, d2xx_virtual::SampleRun& run) {
    const auto undriven = static_cast<uint8_t>(~direction);
    // The direction holds for the whole run, so this is worked out once.
    const bool conflicts_possible = both_resets_driven(m_map, direction);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        run.at(i);
        inputs_after[i] = hear(static_cast<uint8_t>(bytes[i] | undriven), conflicts_possible);
    }
}

}  // namespace korvan::lab
