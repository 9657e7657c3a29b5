#pragma once
// The chip's MPSSE engine clocks the bytes: SCK on ADBUS0 (idling high),
// MOSI on ADBUS1, MISO on ADBUS2, chip select on ADBUS4, FPGA reset on
// ADBUS7, 6 MHz. Commands and their lengths go as single bytes, answers are
// read one byte at a time.
#include "flash/spi/spi_transport.h"

namespace spi_flash {

class MpsseTransport : public SpiTransport {
public:
    using SpiTransport::SpiTransport;

    // Sets the engine's clock: divide by 5, divisor 0 (6 MHz).
    void set_up();
    void set_gpio(bool cs_high, bool reset_high) override;
    void transfer(const uint8_t* out, uint8_t* in, int n) override;

    void write_single_byte(uint8_t byte);
    // One byte from the engine, waiting up to the transfer limit.
    uint8_t recv_byte();
};

}  // namespace spi_flash
