#include "flash/spi/fast_bitbang_transport.h"

#include <algorithm>

#include "flash/spi/flash_support.h"
#include "flash/spi/ftdi_flash.h"
#include "ftdi/ftdi.h"

namespace spi_flash {
namespace {

constexpr std::size_t kUsbPacketPayload = 510;  // a high-speed packet minus its 2 status bytes
// Samples written and not yet read back stay within the chip's transmit FIFO
// (4 KiB): then no write ever waits for the wire. Each read takes all but the
// newest two packets' worth, and the next write refills what it took, so the
// wire still has two packets (0.3 ms at 3 MS/s) to clock while the host turns
// the read into that write. One write and one wait per read: few wake-ups,
// which is most of what streaming costs the host's CPU.
constexpr std::size_t kInFlight = 8 * kUsbPacketPayload;
constexpr std::size_t kReadPiece = 6 * kUsbPacketPayload;
// Each USB IN request asks for exactly one read's packets: a larger one would
// wait for packets not yet written and end at the latency timer.
constexpr unsigned kInTransferSize = 6 * 512;
const std::string kLost = "SPI transfer failed, the FTDI device is gone or not answering: ";

}  // namespace

void FastBitbangTransport::run(std::span<SpiCommand> commands) {
    // Chip select low, the command's samples, chip select high; the whole
    // batch goes as one stream.
    std::vector<uint8_t> stream;
    std::vector<std::size_t> starts;  // of each command's first clocked sample
    std::vector<std::size_t> ends;    // one past each command's last sample
    for (const SpiCommand& command : commands) {
        stream.push_back(m_port.gpio_sample(false, false));
        starts.push_back(stream.size());
        std::vector<uint8_t> bytes = command.out;
        bytes.resize(command.out.size() + command.read, 0);
        m_port.append_encoded(stream, bytes.data(), static_cast<int>(bytes.size()));
        stream.push_back(m_port.gpio_sample(true, false));
        ends.push_back(stream.size());
    }
    std::vector<uint8_t> echo;
    std::size_t confirmed = stream.size();
    std::string why;
    try {
        stream_samples(std::move(stream), echo);
    } catch (const Fault& fault) {
        why = fault.what();
        confirmed = fault.done;
    }
    const uint8_t miso = m_port.bit(4);
    std::size_t done = 0;
    for (std::size_t c = 0; c < commands.size(); ++c) {
        SpiCommand& command = commands[c];
        if (ends[c] <= confirmed)
            done = c + 1;
        command.in.assign(command.read, 0);
        const std::size_t first = starts[c] + 16 * command.out.size();
        for (std::size_t i = 0; i < command.read; ++i) {
            uint8_t value = 0;
            for (std::size_t b = 0; b < 8; ++b)
                value = static_cast<uint8_t>((value << 1) |
                                             ((echo[first + 16 * i + 2 * b + 1] & miso) ? 1 : 0));
            command.in[i] = value;
        }
    }
    if (!why.empty())
        throw Fault(why, done);
}

void FastBitbangTransport::begin_phase() {
    m_port.purge();
    if (const int rc = ftdi_read_data_set_chunksize(m_port.ftdi, kInTransferSize); rc < 0)
        throw FtdiFlash::Error(kLost + message("USB request size not set (rc={})", rc));
}

void FastBitbangTransport::end_phase() {
    // A stray byte may still sit in a packet the latency timer has not sent.
    uint8_t stray = 0;
    const int got = ftdi_read_data_with_timeout(m_port.ftdi, &stray, 1, 3);
    if (got < 0)
        throw FtdiFlash::Error(kLost + message("Read error (chunk, rc={}, expected {})", got, 0));
    if (got > 0)
        throw Fault("a byte came back beyond the samples sent", 0);
}

void FastBitbangTransport::stream_samples(std::vector<uint8_t> samples,
                                          std::vector<uint8_t>& echo) {
    TransferStatistics& statistics = m_port.statistics;
    ScopeTimer timer(statistics.usb_time);
    ftdi_context* ftdi = m_port.ftdi;
    const std::size_t total =
        (samples.size() + kUsbPacketPayload - 1) / kUsbPacketPayload * kUsbPacketPayload;
    samples.resize(total, samples.back());  // the pins stay as the last sample left them
    echo.assign(total, 0);
    ++statistics.round_trips;

    // A stray byte already waiting shifts the whole echo, which the check
    // below sees at once; asking the chip here would cost a latency period.
    const uint8_t before_block = m_port.last_output;
    std::size_t written = 0;
    std::size_t received = 0;
    std::size_t mismatch = total;  // first sample read back wrong
    while (received < total) {
        const std::size_t end = std::min(received + kInFlight, total);
        if (end > written) {
            const std::size_t size = end - written;
            ++statistics.usb_writes;
            statistics.samples += size;
            const int rc = ftdi_write_data(ftdi, samples.data() + written, static_cast<int>(size));
            if (rc != static_cast<int>(size))
                throw FtdiFlash::Error(
                    kLost + message("Write error (chunk, rc={}, expected {})", rc, size));
            written = end;
        }
        // Whole packets only, so that no read waits for the latency timer.
        const std::size_t want =
            std::min(kReadPiece, (written - received) / kUsbPacketPayload * kUsbPacketPayload);
        try {
            m_port.read_exact(echo.data() + received, static_cast<int>(want));
        } catch (const FtdiFlash::Error& e) {
            throw FtdiFlash::Error(kLost + e.what());
        }
        // Each sample read back shows the outputs of the one written before it.
        for (std::size_t i = received; mismatch == total && i < received + want; ++i)
            if ((echo[i] ^ (i == 0 ? before_block : samples[i - 1])) & m_port.direction)
                mismatch = i;
        received += want;
    }
    m_port.last_output = samples.back();
    // Every sample was sent, so no command was left with chip select low.
    if (mismatch != total)
        throw Fault(
            message("sample {} of {} read back 0x{:02X} where 0x{:02X} was written before it",
                    mismatch, total, unsigned{echo[mismatch]},
                    unsigned{mismatch == 0 ? before_block : samples[mismatch - 1]}),
            mismatch == 0 ? 0 : mismatch - 1);
}

}  // namespace spi_flash
