// Programming a 1 MiB FPGA image into the lab flash in synchronous bit-bang,
// the way the FPGA flasher does it (erase, write, verify), with the virtual
// FT2232H's time model on: samples at the 3 MS/s bit-bang rate, the latency
// timer at 1 ms, 4 KiB FIFOs, a cost per USB control request, and the lab
// flash busy for its typical page and sector times. Once with the fast
// transport, once with the compatible one.
//
// The floor is what the wires allow: the flash's own busy time plus the wire
// time of every sample the commands need (the samples the compatible
// transport sends, which carries nothing else).
//
// Each run also counts, on the chip, the reads that waited for its latency
// timer and the packets of status bytes alone sent while a read waited.
//
// The sweep: the fast transport again with the chip's bit-bang sample clock
// at 1x, 4x and 16x the set baud rate (VirtualChip::set_bitbang_clock_multiple;
// at 16x USB 2.0 high-speed bulk transfers cap it), each with its time, its
// floor and their ratio, then
//   spi sweep: worst ratio <R>
// ending in "FAILED: the fast transport fell back at <M>x" when it did. The
// sweep's floor is the flash's busy time plus the wire time, at that rate, of
// the commands the work cannot do without, counted from what the flash did:
// per page programmed a write enable and the page program, per sector erased
// a write enable and the erase, and one read of the whole image (16 samples
// a byte, 2 for chip select; the status reads are left out, as they may
// overlap the busy time).
//
// Options: --fast-only leaves out the compatible run (it takes minutes);
// --sweep-only runs only the sweep.
// The line after the first runs is
//   fpga 1MiB: fast <S> s, compatible <S> s, floor <S> s, cpu <P> %, latency waits <W>/MiB
//   (<L> per 4 KiB written), status-only packets <N>/MiB
// with cpu the process CPU time of the fast run over its wall time and the
// counts those of the fast run; it ends in "FAILED: the fast transport fell
// back" (and the exit status is 1) when the fast run did not stay fast.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/flash_image.h"
#include "flash/spi/ftdi_flash.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/spi_flash/spi_flash_pins.h"

namespace {

constexpr std::size_t kImageSize = 1 << 20;
constexpr uint32_t kBaud = 3'000'000;  // what the flasher sets
const double kSampleRate = d2xx_virtual::bitbang_sample_rate(kBaud, 1, true);

using korvan::bench::seconds;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double total = 0;
    double cpu = 0;
    double flash_busy = 0;
    uint64_t samples = 0;
    uint64_t pages = 0;    // programmed by the flash
    uint64_t sectors = 0;  // erased by the flash
    bool verified = false;
    bool fell_back = false;
    uint64_t latency_waits = 0;
    uint64_t status_only = 0;
};

Run program(const std::string& path, FtdiFlash::Transport transport, unsigned multiple = 1) {
    auto flash = std::make_shared<korvan::lab::SpiNorFlash>();  // typical part timing
    d2xx_virtual::ScopedChip chip(
        d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device", 0x3100));
    chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));
    chip->set_time_model(true);
    chip->set_bitbang_clock_multiple(multiple);
    const double sample_rate = d2xx_virtual::bitbang_sample_rate(kBaud, multiple, true);

    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    FtdiFlash programmer(0x0403, 0x6010, 2, 0,
                         FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse);
    programmer.set_transport(transport);
    programmer.set_gpio(1, 0);
    programmer.flash_power(true);
    const unsigned size = FtdiFlash::payload_size(path);
    auto phase_start = std::chrono::steady_clock::now();
    programmer.erase(0, 0, size);
    const auto erase_time = std::chrono::steady_clock::now() - phase_start;
    phase_start = std::chrono::steady_clock::now();
    programmer.write(path, 0, size);
    const auto write_time = std::chrono::steady_clock::now() - phase_start;
    phase_start = std::chrono::steady_clock::now();
    const int verified = programmer.verify(path, 0, size);
    const auto verify_time = std::chrono::steady_clock::now() - phase_start;

    Run run;
    run.total = seconds(std::chrono::steady_clock::now() - start);
    run.cpu = cpu_seconds() - cpu_start;
    run.flash_busy = seconds(flash->stats().busy_time);
    run.pages = flash->stats().pages_programmed;
    run.sectors = flash->stats().sectors_erased;
    run.verified = verified == 0;
    const auto& s = programmer.statistics();
    run.samples = s.samples;
    run.fell_back = s.fallbacks > 0 || programmer.transport() != transport;
    const auto chip_state = chip->interface(1).state();
    run.latency_waits = chip_state.latency_waits;
    run.status_only = chip_state.status_only_packets;
    std::printf(
        "%s transport at %ux: 1 MiB image in %.2f s (erase %.2f s, write %.2f s, verify %.2f "
        "s)%s\n"
        "  round trips: %llu (%.2f per KiB), USB writes %llu, reads %llu, purges %llu\n"
        "  samples: %llu (%.2f s of wire time), flash busy %.2f s, busy polls %llu\n"
        "  page retries %llu, fallbacks %llu, CPU %.2f s (%.1f %% of a core)\n"
        "  reads that waited for the latency timer %llu, status-only packets %llu\n",
        transport == FtdiFlash::Transport::fast ? "fast" : "compatible", multiple, run.total,
        seconds(erase_time), seconds(write_time), seconds(verify_time),
        run.verified ? "" : " VERIFY FAILED", static_cast<unsigned long long>(s.round_trips),
        static_cast<double>(s.round_trips) / 1024.0, static_cast<unsigned long long>(s.usb_writes),
        static_cast<unsigned long long>(s.usb_reads), static_cast<unsigned long long>(s.purges),
        static_cast<unsigned long long>(s.samples), static_cast<double>(s.samples) / sample_rate,
        run.flash_busy, static_cast<unsigned long long>(s.busy_polls),
        static_cast<unsigned long long>(s.page_retries),
        static_cast<unsigned long long>(s.fallbacks), run.cpu, 100.0 * run.cpu / run.total,
        static_cast<unsigned long long>(run.latency_waits),
        static_cast<unsigned long long>(run.status_only));
    std::fflush(stdout);
    return run;
}

// The fast transport at each sample clock multiple; false when it fell back
// or did not verify.
bool sweep(const std::string& path) {
    double worst = 0;
    std::string failed;
    for (const unsigned multiple : {1u, 4u, 16u}) {
        const Run run = program(path, FtdiFlash::Transport::fast, multiple);
        const double rate = d2xx_virtual::bitbang_sample_rate(kBaud, multiple, true);
        const auto command = [](uint64_t bytes) { return 16 * bytes + 2; };
        const uint64_t needed = run.pages * (command(1) + command(4 + 256)) +
                                run.sectors * (command(1) + command(4)) + command(4 + kImageSize);
        const double floor = run.flash_busy + static_cast<double>(needed) / rate;
        const double ratio = run.total / floor;
        worst = std::max(worst, ratio);
        std::printf("spi sweep %2ux (%.1f MS/s): 1 MiB in %.2f s, floor %.2f s, ratio %.2f%s\n",
                    multiple, rate / 1e6, run.total, floor, ratio,
                    run.fell_back ? ", fell back" : (run.verified ? "" : ", VERIFY FAILED"));
        if (run.fell_back || !run.verified)
            failed += (failed.empty() ? "" : ", ") + std::to_string(multiple) + "x";
    }
    std::printf(
        "spi sweep: worst ratio %.2f%s\n", worst,
        failed.empty() ? "" : (", FAILED: the fast transport fell back at " + failed).c_str());
    std::fflush(stdout);
    return failed.empty();
}

}  // namespace

int main(int argc, char** argv) {
    bool fast_only = false;
    bool sweep_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fast-only") == 0) {
            fast_only = true;
        } else if (std::strcmp(argv[i], "--sweep-only") == 0) {
            sweep_only = true;
        } else {
            std::fprintf(stderr, "usage: %s [--fast-only] [--sweep-only]\n", argv[0]);
            return 2;
        }
    }
    const std::string path = korvan::bench::write_random_image(kImageSize, "korvan-spi-bench");
    int status = 0;
    try {
        if (sweep_only) {
            status = sweep(path) ? 0 : 1;
            std::filesystem::remove(path);
            return status;
        }
        const Run fast = program(path, FtdiFlash::Transport::fast);
        Run compatible;
        if (!fast_only)
            compatible = program(path, FtdiFlash::Transport::compatible);
        // The samples the commands need: those of the compatible run, or, without
        // it, those of the fast run (an upper bound: it adds padding and status reads).
        const uint64_t needed = fast_only ? fast.samples : compatible.samples;
        const double floor = fast.flash_busy + static_cast<double>(needed) / kSampleRate;
        if (!fast.verified || (!fast_only && !compatible.verified) || fast.fell_back)
            status = 1;
        char compatible_total[32] = "-";
        if (!fast_only)
            std::snprintf(compatible_total, sizeof compatible_total, "%.1f", compatible.total);
        const double mib = static_cast<double>(kImageSize) / (1 << 20);
        std::printf(
            "fpga 1MiB: fast %.1f s, compatible %s s, floor %.1f s, cpu %.1f %%, latency waits "
            "%.0f/MiB (%.2f per 4 KiB written), status-only packets %.0f/MiB%s\n",
            fast.total, compatible_total, floor, 100.0 * fast.cpu / fast.total,
            static_cast<double>(fast.latency_waits) / mib,
            static_cast<double>(fast.latency_waits) / (static_cast<double>(kImageSize) / 4096),
            static_cast<double>(fast.status_only) / mib,
            fast.fell_back ? ", FAILED: the fast transport fell back" : "");
        if (!sweep(path))
            status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::filesystem::remove(path);
    return status;
}
