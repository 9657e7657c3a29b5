#pragma once
// The lab flash hung on the eight pins of an FTDI interface. The wiring is a
// table: the lab device wires it for synchronous bit-bang; a board wired for
// the MPSSE engine puts clock, data and select on the engine's fixed pins.
#include <cstdint>
#include <memory>
#include <span>

#include "lab/d2xx_virtual/peers.h"
#include "lab/spi_flash/spi_nor_flash.h"

namespace korvan::lab {

// Bit number of each signal; -1 where the board does not wire it.
struct SpiPinMap {
    int sck;
    int mosi;
    int miso;
    int cs;              // chip select, low active
    int reset;           // FPGA reset, low holds the FPGA in reset
    int reset_inverted;  // the same reset driven with the opposite level
};

// SCK 0, reset 1, chip select 2, inverted reset 3, MISO 4, MOSI 6.
constexpr SpiPinMap bitbang_pin_map() {
    return {0, 6, 4, 2, 1, 3};
}
// ADBUS0 SCK, ADBUS1 MOSI, ADBUS2 MISO, ADBUS4 chip select, ADBUS7 reset.
constexpr SpiPinMap mpsse_pin_map() {
    return {0, 1, 2, 4, 7, -1};
}

class SpiFlashPins : public d2xx_virtual::PinPeer {
public:
    explicit SpiFlashPins(std::shared_ptr<SpiNorFlash> flash, SpiPinMap map = bitbang_pin_map());

    uint8_t inputs() const override;
    uint8_t on_sample(uint8_t outputs, uint8_t direction) override;
    void on_samples(std::span<const uint8_t> bytes, uint8_t direction, uint8_t* inputs_after,
                    d2xx_virtual::SampleRun& run) override;

    SpiNorFlash& flash() { return *m_flash; }
    const std::shared_ptr<SpiNorFlash>& shared_flash() const { return m_flash; }
    // Samples in which the reset line and its inverted twin disagreed.
    uint64_t reset_conflicts() const { return m_reset_conflicts; }

private:
    // One sample; `levels`: every pin's level, undriven pins high.
    uint8_t hear(uint8_t levels, bool conflicts_possible);

    std::shared_ptr<SpiNorFlash> m_flash;
    SpiPinMap m_map;
    uint64_t m_reset_conflicts = 0;
};

}  // namespace korvan::lab
