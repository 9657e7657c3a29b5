// FtdiFlash's flash commands for a transport that streams (the fast
// synchronous bit-bang): whole batches of commands go at once, and what the
// flash answered inside a batch tells whether it took each program or erase.
// A fault of the transport, or a page or erase the flash did not take, makes
// the programmer fall back to the compatible transport for the rest.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "flash/spi/compatible_bitbang_transport.h"
#include "flash/spi/flash_support.h"
#include "flash/spi/ftdi_flash.h"
#include "flash/spi/spi_commands.h"

using namespace spi_flash;

namespace {

constexpr std::chrono::milliseconds kErasePollInterval(5);
constexpr int kMaxSettlePolls = 2048;  // about 24 ms of status reads at 3 MS/s
constexpr int kSettleMargin = 4;

// The status read right after a program or erase: busy, or already done
// (latch cleared). Idle with the latch still set: the flash did not take it.
bool heard_program(uint8_t status_after) {
    return (status_after & kStatusBusy) != 0 || (status_after & kStatusWriteEnabled) == 0;
}

// The status read between write enable and the command: idle, latch set.
bool ready_for_program(uint8_t status) {
    return (status & (kStatusBusy | kStatusWriteEnabled)) == kStatusWriteEnabled;
}

SpiCommand status_read() {
    return {{kReadStatus}, 1, {}};
}

}  // namespace

void FtdiFlash::fall_back(const std::string& why) {
    ++m_port.statistics.fallbacks;
    m_transport = std::make_unique<CompatibleBitbangTransport>(m_port);
    m_transport_kind = Transport::compatible;
    const std::string line =
        "fast transfer failed (" + why + "); continuing with the slower compatible one";
    if (m_log) {
        m_log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void FtdiFlash::end_phase() {
    try {
        m_transport->end_phase();
    } catch (const SpiTransport::Fault& fault) {
        fall_back(fault.what());
    }
}

uint8_t FtdiFlash::read_status_streamed() {
    SpiCommand command = status_read();
    m_transport->run({&command, 1});
    return command.in.at(0);
}

void FtdiFlash::wait_ready_streamed(Busy operation, std::chrono::milliseconds interval) {
    trace("waiting...");
    const auto limit = operation == Busy::erasing ? m_port.limits.erase : m_port.limits.program;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const uint8_t status = read_status_streamed();
        if ((status & kStatusBusy) == 0)
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            still_busy(operation, limit, status);
        trace(".");
        ++m_port.statistics.busy_polls;
        ScopeTimer timer(m_port.statistics.busy_wait);
        std::this_thread::sleep_for(interval);
    }
    trace("\n");
}

void FtdiFlash::erase_sector_streamed(unsigned address) {
    std::vector<SpiCommand> commands{
        {{kWriteEnable}, 0, {}},
        status_read(),
        {{kSectorErase, static_cast<uint8_t>(address >> 16), 0, 0}, 0, {}},
        status_read(),
    };
    m_transport->run(commands);
    const uint8_t status_before = commands[1].in.at(0);
    const uint8_t status_after = commands[3].in.at(0);
    if (!ready_for_program(status_before) || !heard_program(status_after))
        throw SpiTransport::Fault(message("the flash did not take the erase of the sector at "
                                          "0x{:06X} (status 0x{:02X}, then 0x{:02X})",
                                          address, unsigned{status_before}, unsigned{status_after}),
                                  0);
    wait_ready_streamed(Busy::erasing, kErasePollInterval);
}

void FtdiFlash::read_streamed(unsigned address, uint8_t* data, unsigned n) {
    if (tracing())
        std::printf("read 0x%06X +0x%03X...\n", address, n);
    SpiCommand command{{kReadData, static_cast<uint8_t>(address >> 16),
                        static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)},
                       n,
                       {}};
    m_transport->run({&command, 1});
    std::copy(command.in.begin(), command.in.end(), data);
    if (tracing())
        trace_data(data, static_cast<int>(n));
}

void FtdiFlash::write_pages_streamed(std::vector<Page>& pages, unsigned& done, unsigned length) {
    auto report = [&](const Page& page) {
        m_progress_callback(State::Write, static_cast<int>(done), static_cast<int>(length));
        done += static_cast<unsigned>(page.data.size());
    };

    std::vector<Page*> pending;
    for (Page& page : pages)
        pending.push_back(&page);
    while (!pending.empty() && streamed()) {
        // Per page: status reads that give the previous page time to finish,
        // then in one USB write: write enable, a status read that must show
        // the flash idle with its latch set, the page program and a status
        // read that must show it busy with it. A page whose status before
        // showed the flash still busy was not heard and goes again; it was
        // never programmed.
        struct Layout {
            std::size_t settle, before, after;  // command indices
        };
        std::vector<SpiCommand> commands;
        std::vector<Layout> layout;
        const int settle = m_settle_polls;
        for (const Page* page : pending) {
            if (tracing())
                std::printf("programming 0x%06X +0x%03X...\n", page->address,
                            static_cast<unsigned>(page->data.size()));
            Layout l{};
            l.settle = commands.size();
            for (int k = 0; k < settle; ++k)
                commands.push_back(status_read());
            commands.push_back({{kWriteEnable}, 0, {}});
            l.before = commands.size();
            commands.push_back(status_read());
            SpiCommand program{
                {kPageProgram, static_cast<uint8_t>(page->address >> 16),
                 static_cast<uint8_t>(page->address >> 8), static_cast<uint8_t>(page->address)},
                0,
                {}};
            program.out.insert(program.out.end(), page->data.begin(), page->data.end());
            commands.push_back(std::move(program));
            l.after = commands.size();
            commands.push_back(status_read());
            layout.push_back(l);
        }

        std::string fault;
        std::size_t good = commands.size();
        try {
            m_transport->run(commands);
        } catch (const SpiTransport::Fault& f) {
            fault = f.what();
            good = f.done;
        }

        std::vector<Page*> again, ignored, unsure;
        int most_busy = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const Layout& l = layout[i];
            if (l.after >= good) {
                unsure.push_back(pending[i]);
                continue;
            }
            int busy = 0;
            while (busy < settle &&
                   (commands[l.settle + static_cast<std::size_t>(busy)].in.at(0) & kStatusBusy))
                ++busy;
            most_busy = std::max(most_busy, busy);
            const uint8_t before = commands[l.before].in.at(0);
            const uint8_t after = commands[l.after].in.at(0);
            if (!ready_for_program(before)) {
                ++m_port.statistics.page_retries;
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
            flash_wait(Busy::programming);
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
            wait_ready_streamed(Busy::programming, kPagePollInterval);
        pending = std::move(again);
    }
    // After a fall back: the rest one by one.
    for (Page* page : pending) {
        program_page_compatible(*page);
        report(*page);
    }
}
