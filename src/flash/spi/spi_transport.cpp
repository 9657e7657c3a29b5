/*
 * Encodes SPI transfers as bit-bang samples, reads exact byte counts back from the FTDI chip and
 * runs batches of flash commands. SpiPort holds the interface, pin map, limits and counters shared
 * by the transports, and turns USB failures into FtdiFlash::Error. SpiTransport::run is the
 * one-at-a-time default, built on the set_gpio and transfer that a derived transport supplies.
 */
#include "flash/spi/spi_transport.h"

#include <algorithm>

#include "flash/spi/flash_support.h"
#include "flash/spi/ftdi_flash.h"
#include "ftdi/ftdi.h"

namespace spi_flash {

// Reset drives two opposite lines, so one of them is high in either state. With the default pins,
// chip select high and reset low gives 0x04 | 0x08 = 0x0C.
uint8_t SpiPort::gpio_sample(bool cs_high, bool reset_high) const {
    return static_cast<uint8_t>((cs_high ? bit(2) : 0u) | (reset_high ? 0u : bit(3)) |
                                (reset_high ? bit(1) : 0u));
}

// Adds 16 samples per byte and one closing sample, so 2 bytes append 33; samples already in the
// vector stay.
void SpiPort::append_encoded(std::vector<uint8_t>& samples, const uint8_t* out, int n) const {
    const uint8_t sck = bit(0);
    const uint8_t mosi = bit(6);
    const uint8_t reset_inverted = bit(3);
    for (int i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            // With the default pins a 1 bit becomes 0x48 then 0x49, a 0 bit 0x08 then 0x09: MOSI
            // is stable before SCK rises.
            const uint8_t low =
                static_cast<uint8_t>(reset_inverted | (((out[i] >> b) & 1) ? mosi : 0));
            samples.push_back(low);
            samples.push_back(static_cast<uint8_t>(low | sck));
        }
    }
    samples.push_back(reset_inverted);
}

void SpiPort::purge() {
    ++statistics.purges;
    if (ftdi_tcioflush(ftdi) != 0)
        throw FtdiFlash::Error("Failed to purge buffers on FTDI USB device");
}

// One deadline covers the whole request, so data trickling in does not extend the wait.
void SpiPort::read_exact(uint8_t* buffer, int n) {
    const auto deadline = std::chrono::steady_clock::now() + limits.transfer;
    int got = 0;
    while (got < n) {
        // Rounding up keeps a last fraction of a millisecond from counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw FtdiFlash::Error(
                message("Read error (chunk, {} of {} samples came back within {} ms)", got, n,
                        static_cast<long>(limits.transfer.count())));
        ++statistics.usb_reads;
        // Blocks until the bytes are there or the time is up: no polling.
        const int rc = ftdi_read_data_with_timeout(ftdi, buffer + got, n - got,
                                                   static_cast<int>(left.count()));
        if (rc < 0)
            throw FtdiFlash::Error(message("Read error (chunk, rc={}, expected {})", rc, n));
        got += rc;
    }
}

void SpiTransport::run(std::span<SpiCommand> commands) {
    for (SpiCommand& command : commands) {
        set_gpio(false, false);
        // SPI clocks a byte in for each byte out, so the answer starts after the command: 4 bytes
        // out and 3 to read make a 7-byte transfer whose bytes 4 to 6 land in `in`.
        std::vector<uint8_t> bytes = command.out;
        bytes.resize(command.out.size() + command.read, 0);
        transfer(bytes.data(), command.read > 0 ? bytes.data() : nullptr,
                 static_cast<int>(bytes.size()));
        command.in.assign(bytes.begin() + static_cast<std::ptrdiff_t>(command.out.size()),
                          bytes.end());
        set_gpio(true, false);
    }
}

}  // namespace spi_flash
