// Writing and verifying a 64 KiB image through the bootloader tool, with the
// virtual chip's time model on: 115200 baud 8E1 on the wire, the FTDI latency
// timer deciding when small answers reach the host. Prints the time, the
// effective rate and the share of the protocol's wire limit; once with the
// chip left at its default 16 ms latency timer, once as the port sets it,
// each verifying by reading every block back (a chip without Get Checksum),
// and once verifying by the chip's CRC of the whole image.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "flash/stm32/stdostream_redirector.h"
#include "flash/stm32/stm32boot.h"
#include "lab/d2xx_virtual/chip.h"
#include "lab/stm32/stm32_bootloader.h"

namespace {

constexpr std::size_t IMAGE = 64 * 1024;
constexpr double BAUD = 115200;
constexpr double BITS_PER_BYTE = 11;  // start, 8 data, parity, stop
// One 256-byte block: Write Memory (command 2 + ACK, address 5 + ACK, count +
// data + checksum 258 + ACK), and to verify it by reading back Read Memory
// (2 + ACK, 5 + ACK, count 2 + ACK, 256 data).
constexpr double WRITE_BYTES_PER_BLOCK = 268;
constexpr double READ_BYTES_PER_BLOCK = 268;
// Get Checksum once for the image: command 2 + ACK, address 5 + ACK, length
// 5 + ACK, ACK, CRC 4 + checksum.
constexpr double CRC_BYTES = 3 + 6 + 6 + 1 + 5;

void write_verify(benchmark::State& state) {
    const bool chip_keeps_default = state.range(0) != 0;
    const bool crc = state.range(1) != 0;
    std::vector<uint8_t> image(IMAGE);
    std::mt19937 gen(7);
    for (auto& b : image)
        b = static_cast<uint8_t>(gen());
    char path[] = "/tmp/stm32-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        state.SkipWithError("cannot write the image file");
        return;
    }
    close(fd);

    for (auto _ : state) {
        d2xx_virtual::ScopedChip chip(
            d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Bench", 0x3000));
        korvan::lab::Stm32Options options;
        options.crc_command = crc;
        auto stm32 = std::make_shared<korvan::lab::Stm32Bootloader>(options);
        chip->interface(0).attach(stm32);
        chip->set_time_model(true);
        if (chip_keeps_default) {
            d2xx_virtual::Faults faults;
            faults.refuse = d2xx_virtual::fail_latency;
            chip->interface(0).set_faults(faults);
        }
        std::string args[] = {
            "stm32boot", "-b", "115200", "-v", "-w", path, "0x0403:0x6010:1/loc:00003001"};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                        args[4].data(), args[5].data(), args[6].data(), nullptr};
        int result = 1;
        const auto start = std::chrono::steady_clock::now();
        {
            stdostream_redirector out(stdout, [](const std::string&) {});
            stdostream_redirector err(stderr, [](const std::string&) {});
            result = stm32boot_main(7, argv);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != 0 || stm32->flash().size() < IMAGE ||
            !std::equal(image.begin(), image.end(), stm32->flash().begin())) {
            state.SkipWithError("the write failed");
            break;
        }
        state.SetIterationTime(seconds);
        const double wire_bytes =
            crc ? (IMAGE / 256.0) * WRITE_BYTES_PER_BLOCK + CRC_BYTES
                : (IMAGE / 256.0) * (WRITE_BYTES_PER_BLOCK + READ_BYTES_PER_BLOCK);
        const double wire_limit = wire_bytes * BITS_PER_BYTE / BAUD;
        state.counters["seconds"] = seconds;
        state.counters["bytes_per_s"] = IMAGE / seconds;
        state.counters["wire_limit_s"] = wire_limit;
        state.counters["ratio_to_wire_limit"] = wire_limit / seconds;
        std::printf("%s, verify %s: %.2f s, %.0f bytes/s, %.1f %% of the wire limit (%.2f s)\n",
                    chip_keeps_default ? "latency timer 16 ms (chip default)"
                                       : "latency timer set by the port",
                    crc ? "by CRC" : "by read-back", seconds, IMAGE / seconds,
                    100.0 * wire_limit / seconds, wire_limit);
    }
    unlink(path);
}

}  // namespace

BENCHMARK(write_verify)
    ->ArgNames({"chip_keeps_16ms", "crc"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
