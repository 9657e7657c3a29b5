#pragma once
// Synchronous bit-bang, one step at a time: every chip-select change is a
// sample written and read back on its own, and a transfer's samples go in
// chunks of 256, each written and read back before the next. It asks nothing
// of the chip beyond one sample read per sample written, so it works whatever
// the chip's read-back alignment and latency.
#include "flash/spi/spi_transport.h"

namespace spi_flash {

class CompatibleBitbangTransport : public SpiTransport {
public:
    using SpiTransport::SpiTransport;

    void set_gpio(bool cs_high, bool reset_high) override;
    void transfer(const uint8_t* out, uint8_t* in, int n) override;

    // Writes the samples chunk by chunk and reads each chunk's samples back.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& samples);
};

}  // namespace spi_flash
