/*
 * Drives SPI through the FTDI chip's MPSSE engine by writing opcodes and their arguments to it one
 * byte at a time. The engine takes them as one stream, so a command's bytes must go out in order
 * with nothing between them. Data follows its command in a single write, and answers are then read
 * back byte by byte. Failed or short USB calls throw FtdiFlash::Error.
 */
#include "flash/spi/mpsse_transport.h"

#include <algorithm>

#include "flash/spi/flash_support.h"
#include "flash/spi/ftdi_flash.h"
#include "ftdi/ftdi.h"

namespace spi_flash {
namespace {

constexpr uint8_t kSetLowByte = 0x80;
constexpr uint8_t kOutFalling = 0x11;
constexpr uint8_t kOutFallingInRising = 0x31;
constexpr uint8_t kDivideBy5 = 0x8B;
constexpr uint8_t kSetDivisor = 0x86;
constexpr uint8_t kDirection = 0x93;  // SCK, MOSI, chip select, FPGA reset out

}  // namespace

void MpsseTransport::set_up() {
    // 60 MHz / 5 / ((1 + 0) * 2): a 6 MHz SPI clock.
    for (uint8_t byte : {kDivideBy5, kSetDivisor, uint8_t{0}, uint8_t{0}})
        write_single_byte(byte);
}

void MpsseTransport::write_single_byte(uint8_t byte) {
    ScopeTimer timer(m_port.statistics.usb_time);
    ++m_port.statistics.usb_writes;
    if (ftdi_write_data(m_port.ftdi, &byte, 1) != 1)
        throw FtdiFlash::Error("failed to write single byte");
}

void MpsseTransport::set_gpio(bool cs_high, bool reset_high) {
    write_single_byte(kSetLowByte);
    // Bit 0 keeps SCK at its high idle level; with chip select and reset both high the value is
    // 0x91.
    write_single_byte(static_cast<uint8_t>(0x01 | (cs_high ? 0x10 : 0) | (reset_high ? 0x80 : 0)));
    write_single_byte(kDirection);
}

uint8_t MpsseTransport::recv_byte() {
    ScopeTimer timer(m_port.statistics.usb_time);
    ++m_port.statistics.usb_reads;
    uint8_t byte = 0;
    // Blocks until the byte comes or the limit passes.
    const long limit = static_cast<long>(m_port.limits.transfer.count());
    const int rc =
        ftdi_read_data_with_timeout(m_port.ftdi, &byte, 1, static_cast<int>(std::max(1L, limit)));
    if (rc < 0)
        throw FtdiFlash::Error("Failed to read single byte");
    if (rc == 0)
        throw FtdiFlash::Error(
            message("Failed to read single byte (nothing came within {} ms)", limit));
    return byte;
}

void MpsseTransport::transfer(const uint8_t* out, uint8_t* in, int n) {
    if (n <= 0)
        return;
    write_single_byte(in ? kOutFallingInRising : kOutFalling);
    // The engine takes the length minus one, low byte first: 256 bytes go as 0xFF, 0x00. Two bytes
    // limit n to 65536.
    write_single_byte(static_cast<uint8_t>((n - 1) & 0xFF));
    write_single_byte(static_cast<uint8_t>((n - 1) >> 8));
    int rc = 0;
    {
        // This scope ends the timer before recv_byte starts its own on the same total.
        ScopeTimer timer(m_port.statistics.usb_time);
        ++m_port.statistics.usb_writes;
        if (in)
            ++m_port.statistics.round_trips;
        rc = ftdi_write_data(m_port.ftdi, out, n);
    }
    if (rc != n)
        throw FtdiFlash::Error(message("Write error (chunk, rc={}, expected {}).\n", rc, n));
    for (int i = 0; in && i < n; ++i)
        in[i] = recv_byte();
}

}  // namespace spi_flash
