// The fast synchronous bit-bang transport of FtdiFlash. The pins see exactly
// the samples of the compatible transport (chip select and reset levels, 16
// samples per byte); only their way over USB differs:
// - a phase streams long sample blocks that carry chip select and reset
//   themselves, padded with idle samples to whole USB packets, so that no
//   read waits for the chip's latency timer;
// - one thread writes a block one piece ahead of its reads and never leaves
//   more samples unread than the chip's receive FIFO holds, so the chip can
//   always clock every written sample and no write can block for good;
// - every sample read back must show the output levels written, and nothing
//   may come back beyond the samples written; otherwise the programmer falls
//   back to the compatible transport.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "flash/spi/flash_support.h"
#include "flash/spi/ftdi_flash.h"
#include "flash/spi/spi_commands.h"
#include "ftdi/ftdi.h"

using namespace spi_flash;

namespace {

constexpr std::size_t kUsbPacketPayload = 510;  // a high-speed packet minus its 2 status bytes
// Samples written and not yet read back: the chip's receive FIFO holds their
// echo, its transmit FIFO what waits for the wire (4 KiB each), less one
// packet so that a blocked writer always has whole packets to read.
constexpr std::size_t kFifos = 2 * 4096 - kUsbPacketPayload;
// Reads: about half of what may be in flight, so that the wire has the other
// half while the host reads. Writes where the stream has no units of its own
// are smaller, so that a piece fits the transmit FIFO well before the wire
// has run dry.
constexpr std::size_t kReadPiece = 7 * kUsbPacketPayload;
constexpr std::size_t kWritePiece = 4 * kUsbPacketPayload;
// Status reads before a page go in writes of at most this many samples.
constexpr std::size_t kSettleUnit = 4 * kUsbPacketPayload;
// One status read: chip select low, 16 samples per byte for two bytes, the
// closing sample, chip select high.
constexpr std::size_t kPollSamples = 1 + 16 * 2 + 1 + 1;
constexpr std::chrono::milliseconds kErasePollInterval(5);
constexpr int kMaxSettlePolls = 2048;  // about 24 ms of status reads at 3 MS/s
constexpr int kSettleMargin = 4;
const std::string kLost = "SPI transfer failed, the FTDI device is gone or not answering: ";

// The status read right after a program or erase: busy, or already done
// (latch cleared). Idle with the latch still set: the flash did not take it.
bool heard_program(uint8_t status_after) {
    return (status_after & kStatusBusy) != 0 || (status_after & kStatusWriteEnabled) == 0;
}

// The status read between write enable and the command: idle, latch set.
bool ready_for_program(uint8_t status) {
    return (status & (kStatusBusy | kStatusWriteEnabled)) == kStatusWriteEnabled;
}

}  // namespace

std::size_t FtdiFlash::append_transaction(std::vector<uint8_t>& stream, const uint8_t* bytes,
                                          int n) const {
    stream.push_back(gpio_sample(false, false));
    const std::size_t at = stream.size();
    append_encoded(stream, bytes, n);
    stream.push_back(gpio_sample(true, false));
    return at;
}

uint8_t FtdiFlash::decode_byte(const std::vector<uint8_t>& echo, std::size_t at, int index) const {
    // MISO is sampled with SCK high: the second sample of every bit.
    const uint8_t miso = static_cast<uint8_t>(1u << m_pins[4]);
    uint8_t value = 0;
    const std::size_t first = at + 16 * static_cast<std::size_t>(index);
    for (std::size_t bit = 0; bit < 8; ++bit)
        value = static_cast<uint8_t>((value << 1) | ((echo[first + 2 * bit + 1] & miso) ? 1 : 0));
    return value;
}

void FtdiFlash::exchange(std::vector<uint8_t> samples, std::vector<uint8_t>& echo,
                         const std::vector<std::size_t>& unit_ends) {
    ScopeTimer timer(m_statistics.usb_time);
    ftdi_context* ftdi = m_ftdi.get();
    const std::size_t total =
        (samples.size() + kUsbPacketPayload - 1) / kUsbPacketPayload * kUsbPacketPayload;
    samples.resize(total, gpio_sample(true, false));
    echo.assign(total, 0);
    ++m_statistics.round_trips;

    // Anything waiting before the first sample is written is a stray one.
    uint8_t stray = 0;
    const int waiting = ftdi_read_data(ftdi, &stray, 1);
    if (waiting < 0)
        throw Error(kLost + message("Read error (chunk, rc={}, expected {})", waiting, 0));
    if (waiting > 0)
        throw FastFault("a byte came back before any sample was sent", 0);

    std::size_t written = 0;
    std::size_t received = 0;
    std::size_t mismatch = total;  // first sample whose echo differs
    auto unit = unit_ends.begin();
    while (received < total) {
        // Whole units, each in one USB write, while the chip's two FIFOs can
        // take them without the host reading: no write can block for good.
        while (written < total) {
            while (unit != unit_ends.end() && *unit <= written)
                ++unit;
            const std::size_t end =
                unit != unit_ends.end() ? *unit : std::min(written + kWritePiece, total);
            const std::size_t size = end - written;
            if (written - received + size > kFifos)
                break;
            ++m_statistics.usb_writes;
            m_statistics.samples += size;
            const int rc = ftdi_write_data(ftdi, samples.data() + written, static_cast<int>(size));
            if (rc != static_cast<int>(size))
                throw Error(kLost + message("Write error (chunk, rc={}, expected {})", rc, size));
            written = end;
        }
        // Whole packets only, so that no read waits for the latency timer.
        const std::size_t want =
            std::min(kReadPiece, (written - received) / kUsbPacketPayload * kUsbPacketPayload);
        try {
            read_exact(echo.data() + received, static_cast<int>(want));
        } catch (const Error& e) {
            throw Error(kLost + e.what());
        }
        for (std::size_t i = received; mismatch == total && i < received + want; ++i)
            if ((echo[i] ^ samples[i]) & m_direction)
                mismatch = i;
        received += want;
    }
    // Every sample was sent, so no command was left with chip select low.
    if (mismatch != total)
        throw FastFault(
            message("sample {} of {} read back 0x{:02X} where 0x{:02X} was written", mismatch,
                    total, unsigned{echo[mismatch]}, unsigned{samples[mismatch]}),
            mismatch);
}

void FtdiFlash::expect_quiet() {
    // A stray byte may still sit in a packet the latency timer has not sent.
    uint8_t stray = 0;
    const int got = ftdi_read_data_with_timeout(m_ftdi.get(), &stray, 1, 3);
    if (got < 0)
        throw Error(kLost + message("Read error (chunk, rc={}, expected {})", got, 0));
    if (got > 0)
        fall_back("a byte came back beyond the samples sent");
}

void FtdiFlash::fall_back(const std::string& why) {
    ++m_statistics.fallbacks;
    m_transport = Transport::compatible;
    const std::string line = "SPI fast transport: " + why + "; continuing with the compatible one";
    if (m_log) {
        m_log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

uint8_t FtdiFlash::read_status_fast() {
    const uint8_t command_bytes[2] = {kReadStatus, 0};
    std::vector<uint8_t> stream;
    const std::size_t at = append_transaction(stream, command_bytes, 2);
    std::vector<uint8_t> echo;
    exchange(std::move(stream), echo);
    return decode_byte(echo, at, 1);
}

void FtdiFlash::wait_ready_fast(std::chrono::milliseconds limit,
                                std::chrono::milliseconds interval) {
    trace("waiting...");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const uint8_t status = read_status_fast();
        if ((status & kStatusBusy) == 0)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw Error(message("Flash still busy after {} ms (status 0x{:02X})",
                                static_cast<long>(limit.count()), unsigned{status}));
        trace(".");
        ++m_statistics.busy_polls;
        ScopeTimer timer(m_statistics.busy_wait);
        std::this_thread::sleep_for(interval);
    }
    trace("\n");
}

void FtdiFlash::erase_sector_fast(unsigned address) {
    const uint8_t enable = kWriteEnable;
    const uint8_t status_bytes[2] = {kReadStatus, 0};
    const uint8_t sector[4] = {kSectorErase, static_cast<uint8_t>(address >> 16), 0, 0};
    std::vector<uint8_t> stream;
    append_transaction(stream, &enable, 1);
    const std::size_t before = append_transaction(stream, status_bytes, 2);
    append_transaction(stream, sector, 4);
    const std::size_t after = append_transaction(stream, status_bytes, 2);
    std::vector<uint8_t> echo;
    exchange(std::move(stream), echo);
    const uint8_t status_before = decode_byte(echo, before, 1);
    const uint8_t status_after = decode_byte(echo, after, 1);
    if (!ready_for_program(status_before) || !heard_program(status_after))
        throw FastFault(message("the flash did not take the erase of the sector at 0x{:06X} "
                                "(status 0x{:02X}, then 0x{:02X})",
                                address, unsigned{status_before}, unsigned{status_after}),
                        0);
    wait_ready_fast(m_wait_limits.erase, kErasePollInterval);
}

void FtdiFlash::read_fast(unsigned address, uint8_t* data, unsigned n) {
    if (tracing())
        std::printf("read 0x%06X +0x%03X...\n", address, n);
    std::vector<uint8_t> command_bytes(4 + std::size_t{n}, 0);
    command_bytes[0] = kReadData;
    command_bytes[1] = static_cast<uint8_t>(address >> 16);
    command_bytes[2] = static_cast<uint8_t>(address >> 8);
    command_bytes[3] = static_cast<uint8_t>(address);
    std::vector<uint8_t> stream;
    stream.reserve(command_bytes.size() * 16 + 3);
    const std::size_t at =
        append_transaction(stream, command_bytes.data(), static_cast<int>(command_bytes.size()));
    std::vector<uint8_t> echo;
    exchange(std::move(stream), echo);
    for (unsigned i = 0; i < n; ++i)
        data[i] = decode_byte(echo, at, static_cast<int>(4 + i));
    if (tracing())
        trace_data(data, static_cast<int>(n));
}

void FtdiFlash::write_pages_fast(std::vector<Page>& pages, unsigned& done, unsigned length) {
    const uint8_t enable = kWriteEnable;
    const uint8_t status_bytes[2] = {kReadStatus, 0};
    auto report = [&](const Page& page) {
        m_progress_callback(State::Write, static_cast<int>(done), static_cast<int>(length));
        done += static_cast<unsigned>(page.data.size());
    };

    std::vector<Page*> pending;
    for (Page& page : pages)
        pending.push_back(&page);
    while (!pending.empty() && fast()) {
        // Per page: status reads that give the previous page time to finish,
        // write enable, a status read that must show the flash idle with its
        // latch set, the page program and a status read that must show it
        // busy with it. A page whose status before showed the flash still busy
        // was not heard and goes again; it was never programmed.
        struct Layout {
            std::size_t settle, before, after, end;
        };
        std::vector<uint8_t> stream;
        std::vector<std::size_t> units;
        std::vector<Layout> layout;
        const int settle = m_settle_polls;
        for (const Page* page : pending) {
            if (tracing())
                std::printf("programming 0x%06X +0x%03X...\n", page->address,
                            static_cast<unsigned>(page->data.size()));
            Layout l{};
            l.settle = stream.size();
            for (int k = 0; k < settle; ++k) {
                append_transaction(stream, status_bytes, 2);
                if (stream.size() + kPollSamples - (units.empty() ? 0 : units.back()) > kSettleUnit)
                    units.push_back(stream.size());
            }
            units.push_back(stream.size());
            // Write enable, status, page program and status: one USB write.
            append_transaction(stream, &enable, 1);
            l.before = append_transaction(stream, status_bytes, 2);
            std::vector<uint8_t> program{kPageProgram, static_cast<uint8_t>(page->address >> 16),
                                         static_cast<uint8_t>(page->address >> 8),
                                         static_cast<uint8_t>(page->address)};
            program.insert(program.end(), page->data.begin(), page->data.end());
            append_transaction(stream, program.data(), static_cast<int>(program.size()));
            l.after = append_transaction(stream, status_bytes, 2);
            l.end = stream.size();
            units.push_back(l.end);
            layout.push_back(l);
        }

        std::vector<uint8_t> echo;
        std::string fault;
        std::size_t good = stream.size() + kUsbPacketPayload;
        try {
            exchange(std::move(stream), echo, units);
        } catch (const FastFault& f) {
            fault = f.what();
            good = f.good;
        }

        std::vector<Page*> again, ignored, unsure;
        int most_busy = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const Layout& l = layout[i];
            if (l.end > good) {
                unsure.push_back(pending[i]);
                continue;
            }
            int busy = 0;
            while (busy < settle &&
                   (decode_byte(echo, l.settle + 1 + static_cast<std::size_t>(busy) * kPollSamples,
                                1) &
                    kStatusBusy))
                ++busy;
            most_busy = std::max(most_busy, busy);
            const uint8_t before = decode_byte(echo, l.before, 1);
            const uint8_t after = decode_byte(echo, l.after, 1);
            if (!ready_for_program(before)) {
                ++m_statistics.page_retries;
                again.push_back(pending[i]);
            } else if (!heard_program(after)) {
                ignored.push_back(pending[i]);
            } else {
                report(*pending[i]);
            }
        }
        // As many status reads as the slowest page needed, and a margin; twice
        // as many when that was not enough.
        m_settle_polls = again.empty() ? std::min(most_busy + kSettleMargin, kMaxSettlePolls)
                                       : std::min(std::max(2 * settle, 8), kMaxSettlePolls);

        if (!fault.empty() || !ignored.empty()) {
            fall_back(!fault.empty() ? fault
                                     : message("the flash did not take the page at 0x{:06X}",
                                               ignored.front()->address));
            flash_wait(m_wait_limits.program);
            // Pages past a mismatch may or may not have been programmed: only
            // those whose contents differ are programmed now.
            for (Page* page : unsure) {
                std::vector<uint8_t> actual(page->data.size());
                flash_read(page->address, actual.data(), static_cast<int>(actual.size()));
                if (actual != page->data)
                    program_page_compatible(*page);
                report(*page);
            }
            for (Page* page : ignored) {
                program_page_compatible(*page);
                report(*page);
            }
            pending = std::move(again);
            break;
        }
        if (!again.empty())
            wait_ready_fast(m_wait_limits.program, kPagePollInterval);
        pending = std::move(again);
    }
    // After a fall back: the rest one by one.
    for (Page* page : pending) {
        program_page_compatible(*page);
        report(*page);
    }
}
