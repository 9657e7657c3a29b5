#pragma once
// Synchronous bit-bang streamed: the pins see exactly the samples of the
// compatible transport (chip select and reset levels, 16 samples per byte);
// only their way over USB differs.
// - A batch of commands goes as one long block of samples that carries chip
//   select and reset itself, padded with idle samples to whole USB packets,
//   so that no read waits for the chip's latency timer; reads ask for what
//   is on its way, in whole packets.
// - One thread writes a block a little ahead of its reads and never leaves
//   more samples unread than the chip's transmit FIFO holds, so the chip can
//   always clock every written sample and no write waits for the wire.
// Chip-select changes and single transfers go the compatible way.
// - The chip reads the pins before it drives each sample (FTDI's synchronous
//   bit-bang), so every sample read back must show the outputs of the one
//   written before it, and nothing may come back beyond the samples written;
//   otherwise run() throws Fault and the programmer falls back.
#include "flash/spi/compatible_bitbang_transport.h"

namespace spi_flash {

class FastBitbangTransport : public CompatibleBitbangTransport {
public:
    using CompatibleBitbangTransport::CompatibleBitbangTransport;

    void run(std::span<SpiCommand> commands) override;
    bool streams() const override { return true; }
    void begin_phase() override;
    void end_phase() override;

private:
    // Sends the samples (padded to whole USB packets) and fills `echo` with
    // what came back; a mismatch throws Fault (with the number of samples
    // confirmed as its count) once every sample is sent.
    void stream_samples(std::vector<uint8_t> samples, std::vector<uint8_t>& echo);
};

}  // namespace spi_flash
