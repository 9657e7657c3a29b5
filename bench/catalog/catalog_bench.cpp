// Figures for the version order and for loading a large catalog through
// file:// includes. Run by hand: build/bench/catalog/catalog_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/json_utils.h"
#include "catalog/version.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"

namespace {

using nlohmann::json;

// 10,000 distinct versions in a shuffled order: "major.minor.patch" with
// optional pre-release suffixes and zero-padded runs.
std::vector<std::string> make_versions() {
    // The seed is fixed, so repeated runs of the same build measure the same list in the same
    // order.
    std::vector<std::string> versions;
    std::mt19937 random(42);
    const char* suffixes[] = {"", "-rc1", "-beta2", "a", "-rc10", ""};
    for (int i = 0; versions.size() < 10000; ++i) {
        // The three numbers are the mixed-radix digits of i (7 * 23 = 161), so no two values of i
        // share a triple and the strings stay distinct without a check. For i = 200 they are 4, 5
        // and 1, and 200 % 6 = 2 picks "-beta2", giving "4.5.1-beta2".
        std::string v = std::to_string(i % 7) + "." + std::to_string((i / 7) % 23) + "." +
                        std::to_string(i / 161) + suffixes[i % 6];
        // Every thirteenth version gets a leading zero on its major number: i = 13 gives
        // "06.1.0-rc1".
        if (i % 13 == 0)
            v = "0" + v;
        versions.push_back(v);
    }
    std::shuffle(versions.begin(), versions.end(), random);
    return versions;
}

void BM_VersionCompare(benchmark::State& state) {
    const auto versions = make_versions();
    for (auto _ : state) {
        int sum = 0;
        // Compares neighbours in the shuffled list, 9,999 pairs per iteration, which is the item
        // count reported below. Summing the results gives DoNotOptimize one value that depends on
        // every call.
        for (std::size_t i = 1; i < versions.size(); ++i)
            sum += version_compare(versions[i - 1], versions[i]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(versions.size() - 1));
}
BENCHMARK(BM_VersionCompare)->Unit(benchmark::kMicrosecond);

void BM_SortedKeys(benchmark::State& state) {
    json packages = json::object();
    // A json object keeps its keys in plain string order, where "0.10.0" comes before "0.2.0", so
    // the shuffle is lost here and sorted_keys starts from that order.
    for (const auto& v : make_versions())
        packages[v] = json::object();
    for (auto _ : state) {
        auto keys = json_utils::sorted_keys(packages);
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packages.size()));
}
BENCHMARK(BM_SortedKeys)->Unit(benchmark::kMillisecond);

// A web catalog of about 1 MB in a temporary folder: one main document that
// includes every model's document through "$BASEURL", each with its packages.
class CatalogOnDisk {
public:
    // Writes 40 model documents of 20 packages with 3 files each, 2,400 file entries in all, and
    // then the main document that points to them.
    CatalogOnDisk() {
        std::string templ =
            (std::filesystem::temp_directory_path() / "korvan-bench-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so templ holds the real folder name only
        // after this call.
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = templ;
        // Must come before the first write, since an ofstream does not create missing folders.
        std::filesystem::create_directories(m_dir / "models");
        json main = {{"toolname", "Bench"}, {"devices", json::object()}};
        for (int model = 0; model < 40; ++model) {
            const std::string name = "Model-" + std::to_string(model);
            // The inner braces make a one-element array, so each device starts as an object whose
            // only key is "#include" with a list of one address.
            main["devices"][name] = {{"#include", {"$BASEURL/models/" + name + ".json"}}};
            json firmware = json::object();
            for (int package = 0; package < 20; ++package) {
                json files = json::array();
                for (int file = 0; file < 3; ++file)
                    files.push_back(
                        {{"file", "$BASEURL/fw/" + name + "-" + std::to_string(package) + "-" +
                                      std::to_string(file) + ".bin"},
                         {"md5", std::string(32, 'a')},
                         {"version", "1." + std::to_string(package)},
                         {"description", "Component " + std::to_string(file)},
                         {"connection", "uart-*"},
                         {"method", "fpga"},
                         {"hw_constraint", {{"fpga", {{"min", 1}, {"max", "0x10"}}}}}});
                firmware["1." + std::to_string(package)] = {{"components", {{"fpga", files}}}};
            }
            write(m_dir / "models" / (name + ".json"),
                  json{{"firmware", firmware}, {"connections", {{{"id", "uart-*"}}}}}.dump(2));
        }
        write(m_dir / "catalog.json", main.dump(2));
    }
    ~CatalogOnDisk() {
        // The error_code overload reports a failed removal through ec, so no filesystem error is
        // thrown out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string url() const { return path_to_file_url(m_dir / "catalog.json"); }
    std::uintmax_t bytes() const {
        std::uintmax_t total = 0;
        // Adds up the main document and the model documents, the size that the throughput is based
        // on.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir))
            if (entry.is_regular_file())
                total += entry.file_size();
        return total;
    }

private:
    void write(const std::filesystem::path& path, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is flushed
        // before the caller goes on.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::filesystem::path m_dir;
};

void BM_ResolveIncludesFromFiles(benchmark::State& state) {
    // Built before the timed loop and destroyed when the function returns, so neither writing nor
    // removing the files counts in the figure.
    CatalogOnDisk catalog;
    CurlClient client;
    // This document has no "devices" of its own, so the 40 entries checked after the loop have to
    // come from the included catalog.
    const json top = {{"toolname", "Default"}, {"#include", {catalog.url()}}};
    std::size_t models = 0;
    for (auto _ : state) {
        const json resolved = json_utils::resolve_includes(client, top, "", 999, true);
        models = resolved["devices"].size();
        benchmark::DoNotOptimize(models);
    }
    if (models != 40)
        state.SkipWithError("the catalog did not resolve completely");
    // Walking the folder for its size happens after the loop and so stays out of the measured
    // time.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(catalog.bytes()));
    state.counters["catalog_kB"] = static_cast<double>(catalog.bytes()) / 1024.0;
}
BENCHMARK(BM_ResolveIncludesFromFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
