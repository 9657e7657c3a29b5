// Programming a 1 MiB FPGA image into the lab flash in synchronous bit-bang,
// the way the FPGA flasher does it: erase, write, verify. With the virtual
// chip's time model on (latency timer 1 ms, samples at the 3 MBd bit-bang
// rate) the figures show where the time goes: USB round trips or the flash
// being busy. Without it (and with a flash that is never busy) they show the
// cost of the code alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/flash_image.h"
#include "d2xx/virtual/chip.h"
#include "flash/spi/ftdi_flash.h"
#include "lab/spi_flash/spi_flash_pins.h"

namespace {

constexpr std::size_t kImageSize = 1 << 20;

using korvan::bench::seconds;

void program_image(benchmark::State& state, bool time_model) {
    const std::string path = korvan::bench::write_random_image(kImageSize, "korvan-spi-bench");
    for (auto _ : state) {
        // With the time model, typical page and erase times; without it the
        // transport is instant and only the cost of the code is of interest.
        auto flash = std::make_shared<korvan::lab::SpiNorFlash>(
            time_model ? korvan::lab::SpiNorTiming{}
                       : korvan::lab::SpiNorTiming{std::chrono::nanoseconds(0),
                                                   std::chrono::nanoseconds(0)});
        d2xx_virtual::ScopedChip chip(
            d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device", 0x3100));
        chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));
        chip->set_time_model(time_model);

        const auto start = std::chrono::steady_clock::now();
        FtdiFlash programmer(0x0403, 0x6010, 2, 0,
                             FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse);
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
        const auto total = std::chrono::steady_clock::now() - start;
        if (verified != 0)
            state.SkipWithError("verify failed");

        const auto& s = programmer.statistics();
        const double total_s = seconds(total);
        state.counters["total_s"] = total_s;
        state.counters["round_trips"] = static_cast<double>(s.round_trips);
        state.counters["usb_share"] = seconds(s.usb_time) / total_s;
        state.counters["busy_wait_share"] = seconds(s.busy_wait) / total_s;
        state.counters["chip_busy_s"] = seconds(flash->stats().busy_time);
        state.SetBytesProcessed(static_cast<int64_t>(size));

        std::printf(
            "\n%s: 1 MiB image in %.2f s (erase %.2f s, write %.2f s, verify %.2f s)\n"
            "  USB round trips: %llu (%.1f per KiB, %.2f ms each on average), writes: %llu\n"
            "  waiting on USB: %.2f s (%.1f %%), pausing while the flash was busy: %.2f s "
            "(%.1f %%) in %llu busy polls\n"
            "  flash busy time (sum of its operations): %.2f s (%.1f %% of the run)\n",
            time_model ? "time model on" : "time model off", total_s, seconds(erase_time),
            seconds(write_time), seconds(verify_time),
            static_cast<unsigned long long>(s.round_trips), s.round_trips / 1024.0,
            s.round_trips ? 1000.0 * seconds(s.usb_time) / static_cast<double>(s.round_trips) : 0.0,
            static_cast<unsigned long long>(s.usb_writes), seconds(s.usb_time),
            100.0 * seconds(s.usb_time) / total_s, seconds(s.busy_wait),
            100.0 * seconds(s.busy_wait) / total_s, static_cast<unsigned long long>(s.busy_polls),
            seconds(flash->stats().busy_time), 100.0 * seconds(flash->stats().busy_time) / total_s);
    }
    std::filesystem::remove(path);
}

void BM_ProgramMebibyteTimeModel(benchmark::State& state) {
    program_image(state, true);
}
void BM_ProgramMebibyteNoTimeModel(benchmark::State& state) {
    program_image(state, false);
}

BENCHMARK(BM_ProgramMebibyteNoTimeModel)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ProgramMebibyteTimeModel)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
