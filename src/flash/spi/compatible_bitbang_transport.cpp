#include "flash/spi/compatible_bitbang_transport.h"

#include <algorithm>

#include "flash/spi/flash_support.h"
#include "flash/spi/ftdi_flash.h"
#include "ftdi/ftdi.h"

namespace spi_flash {
namespace {

constexpr int kChunk = 256;

}  // namespace

void CompatibleBitbangTransport::set_gpio(bool cs_high, bool reset_high) {
    ScopeTimer timer(m_port.statistics.usb_time);
    ++m_port.statistics.usb_writes;
    ++m_port.statistics.round_trips;
    const uint8_t sample = m_port.gpio_sample(cs_high, reset_high);
    m_port.purge();
    ++m_port.statistics.samples;
    const int rc = ftdi_write_data(m_port.ftdi, &sample, 1);
    if (rc != 1)
        throw FtdiFlash::Error(message("set_gpio() error{}).\n", rc));
    m_port.last_output = sample;
    // Synchronous bit-bang answers every written sample with one read sample.
    uint8_t echo = 0;
    m_port.read_exact(&echo, 1);
}

std::vector<uint8_t> CompatibleBitbangTransport::exchange(const std::vector<uint8_t>& samples) {
    ScopeTimer timer(m_port.statistics.usb_time);
    m_port.purge();
    m_port.purge();
    std::vector<uint8_t> received(samples.size());
    const int total = static_cast<int>(samples.size());
    for (int done = 0; done < total;) {
        const int chunk = std::min(kChunk, total - done);
        ++m_port.statistics.usb_writes;
        ++m_port.statistics.round_trips;
        m_port.statistics.samples += static_cast<uint64_t>(chunk);
        const int written = ftdi_write_data(m_port.ftdi, samples.data() + done, chunk);
        if (written != chunk)
            throw FtdiFlash::Error(
                message("Write error (chunk, rc={}, expected {})", written, chunk));
        m_port.read_exact(received.data() + done, chunk);
        done += chunk;
    }
    if (!samples.empty())
        m_port.last_output = samples.back();
    return received;
}

void CompatibleBitbangTransport::transfer(const uint8_t* out, uint8_t* in, int n) {
    if (n <= 0)
        return;
    std::vector<uint8_t> samples;
    samples.reserve(static_cast<std::size_t>(n) * 16 + 1);
    m_port.append_encoded(samples, out, n);
    const std::vector<uint8_t> received = exchange(samples);
    if (!in)
        return;
    // Each read sample shows the pins before its own sample was driven, so
    // the ones whose SCK bit is set were taken just after a rising edge,
    // while the flash still drives the bit it put out before that edge (the
    // closing sample makes the last bit's). On a chip that read the pins after
    // driving, the same samples would show the same bits: this walk works
    // either way.
    const uint8_t sck = m_port.bit(0);
    const uint8_t miso = m_port.bit(4);
    int bits = 0;
    uint8_t value = 0;
    for (uint8_t sample : received) {
        if (!(sample & sck))
            continue;
        value = static_cast<uint8_t>((value << 1) | ((sample & miso) ? 1 : 0));
        if (++bits % 8 == 0) {
            if (bits / 8 > n)
                break;
            in[bits / 8 - 1] = value;
        }
    }
}

}  // namespace spi_flash
