// Programming an FPGA image into the lab flash the way the FPGA flasher does
// it (erase, write, verify in synchronous bit-bang), through the product's
// own USB path: the usb backend, Debian's libftdi1 and libusb on the FT2232H
// emulated below libusb (a umockdev testbed, lab/usb). The chip hands a packet
// to the host when 510 bytes are there or its latency timer (1 ms, as the
// flasher sets it) expires, and an IN transfer that finds nothing waits for
// that expiry and brings the two status bytes alone, so the figures show what
// the transport's round trips cost on a real chip. A fast run that falls back
// fails its line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/flash_image.h"
#include "flash/spi/ftdi_flash.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "lab/usb/plugged_ft2232h.h"
#include "lab/usb/umockdev_preload.h"

namespace {

using korvan::bench::seconds;

void BM_ProgramOverUsb(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
    const bool fast = state.range(1) == 0;
    const std::string path = korvan::bench::write_random_image(size, "korvan-usb-bench");
    for (auto _ : state) {
        // A flash that is never busy: the figures are the transport's.
        auto flash = std::make_shared<korvan::lab::SpiNorFlash>(
            korvan::lab::SpiNorTiming{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)});
        const auto chip = d2xx_virtual::plug(
            d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device", 0));
        chip->interface(1).attach_pins(std::make_shared<korvan::lab::SpiFlashPins>(flash));
        korvan::usb_lab::UsbBus bus;
        korvan::usb_lab::PluggedFt2232h usb(bus, chip);

        const auto start = std::chrono::steady_clock::now();
        FtdiFlash programmer(0x0403, 0x6010, 2, 0,
                             FtdiFlash::kModeSyncBitbang | FtdiFlash::kModeBitReverse);
        programmer.set_transport(fast ? FtdiFlash::Transport::fast
                                      : FtdiFlash::Transport::compatible);
        programmer.set_gpio(1, 0);
        programmer.flash_power(true);
        const unsigned payload = FtdiFlash::payload_size(path);
        programmer.erase(0, 0, payload);
        programmer.write(path, 0, payload);
        const int verified = programmer.verify(path, 0, payload);
        const double total_s = seconds(std::chrono::steady_clock::now() - start);
        const auto& s = programmer.statistics();
        const auto in = usb->in_counters(1);
        if (verified != 0)
            state.SkipWithError("verify failed");
        else if (fast && (s.fallbacks > 0 || programmer.transport() != FtdiFlash::Transport::fast))
            state.SkipWithError("the fast transport fell back to the compatible one");
        chip->unplug();
        const double mib = static_cast<double>(size) / (1 << 20);
        state.counters["total_s"] = total_s;
        state.counters["round_trips"] = static_cast<double>(s.round_trips);
        state.counters["latency_waits_per_MiB"] = static_cast<double>(in.latency_waits) / mib;
        state.counters["status_only_INs_per_MiB"] = static_cast<double>(in.status_only) / mib;
        state.SetBytesProcessed(static_cast<int64_t>(payload));
        std::printf(
            "\n%zu KiB through libftdi1 and the emulated FT2232H, %s transport, in %.2f s "
            "(%.1f KiB/s)\n"
            "  USB round trips: %llu (%.2f ms each on average, %.1f per KiB), waiting on USB "
            "%.1f %% of the time\n"
            "  bulk INs %llu: %llu with the status bytes alone (%.0f per MiB), %llu waited for "
            "the latency timer (%.0f per MiB, %.2f per 4 KiB)%s\n",
            size / 1024, fast ? "fast" : "compatible", total_s,
            static_cast<double>(size) / 1024.0 / total_s,
            static_cast<unsigned long long>(s.round_trips),
            s.round_trips ? 1000.0 * seconds(s.usb_time) / static_cast<double>(s.round_trips) : 0.0,
            static_cast<double>(s.round_trips) / (static_cast<double>(size) / 1024.0),
            100.0 * seconds(s.usb_time) / total_s, static_cast<unsigned long long>(in.transfers),
            static_cast<unsigned long long>(in.status_only),
            static_cast<double>(in.status_only) / mib,
            static_cast<unsigned long long>(in.latency_waits),
            static_cast<double>(in.latency_waits) / mib,
            static_cast<double>(in.latency_waits) / (static_cast<double>(size) / 4096),
            s.fallbacks > 0 ? ", FELL BACK to the compatible transport" : "");
    }
    std::filesystem::remove(path);
}

// Second argument: 0 the fast transport, 1 the compatible one (slow: a smaller image).
BENCHMARK(BM_ProgramOverUsb)
    ->Args({1024, 0})
    ->Args({64, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    korvan::usb_lab::run_under_umockdev_preload(argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
