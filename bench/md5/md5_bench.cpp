// md5_file against coreutils' md5sum on a 256 MiB file. Prints both
// throughputs and their ratio (our aim: at least 0.9 of md5sum).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transfer/md5.h"

namespace {

// 268,435,456 bytes. Keep it a multiple of the 1 MiB chunk in make_file, or the file gets longer
// than the size used for the throughput.
constexpr std::size_t kFileSize = 256u << 20;
std::filesystem::path g_file;  // the benchmark's input, made once in main

std::filesystem::path make_file() {
    std::string name = (std::filesystem::temp_directory_path() / "md5-bench-XXXXXX").string();
    // mkstemp fills in the name and creates the file. The descriptor is not needed, as the stream
    // below reopens the file by name.
    const int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot create the benchmark file");
    close(fd);
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    std::mt19937_64 gen(42);
    // 131,072 words of 8 bytes make 1 MiB, so the loop below writes 256 chunks.
    std::vector<std::uint64_t> chunk(1 << 17);
    for (std::size_t written = 0; written < kFileSize; written += chunk.size() * 8) {
        for (auto& w : chunk)
            w = gen();
        out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 8);
    }
    return name;
}

void BM_md5_file(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(md5_file(g_file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_md5sum(benchmark::State& state) {
    // The quotes keep a temporary path with spaces in one argument. Each iteration's time includes
    // starting the shell and md5sum.
    const std::string command = "md5sum '" + g_file.string() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("md5sum failed");
            // Leaves before SetBytesProcessed, so a failed run has no rate and no ratio is
            // printed.
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Keeps the throughput of every run so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // This counter exists only for runs that called SetBytesProcessed.
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                m_rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Both benchmarks read g_file, so it has to be set before they run.
    g_file = make_file();
    benchmark::RegisterBenchmark("md5_file/256MiB", BM_md5_file)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    // Wall time is needed here because md5sum works in a child process, whose CPU time is not
    // counted as the benchmark's own.
    benchmark::RegisterBenchmark("md5sum/256MiB", BM_md5sum)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove(g_file);

    double ours = 0, theirs = 0;
    for (const auto& [name, rate] : reporter.m_rates) {
        // The library appends its settings to the registered names, so only the start is compared.
        if (name.rfind("md5_file", 0) == 0)
            ours = rate;
        else if (name.rfind("md5sum", 0) == 0)
            theirs = rate;
    }
    // A command-line filter can leave one side out, and its rate then stays 0. Rates of 540 and
    // 600 MiB/s would print a ratio of 0.900.
    if (ours > 0 && theirs > 0)
        std::printf("md5_file %.1f MiB/s, md5sum %.1f MiB/s, ratio %.3f\n", ours / (1 << 20),
                    theirs / (1 << 20), ours / theirs);
    benchmark::Shutdown();
    return 0;
}
