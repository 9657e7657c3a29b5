/*
 * Gives the tests a bootloader chip behind a virtual FTDI device, a run of the tool inside the
 * test process, and helpers for byte files. The fixture and virtual interface 0 share one chip
 * object, so a test can inspect the chip that the tool talked to.
 */
#include "lab_stm32.h"

#include <fstream>
#include <iterator>
#include <random>

#include "flash/stm32/stdostream_redirector.h"
#include "flash/stm32/stm32boot.h"

namespace korvan::test {

LabStm32::LabStm32(lab::Stm32Options options)
    : m_chip(
          d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device", 0x1000)),
      m_stm32(std::make_shared<lab::Stm32Bootloader>(options)) {
    m_chip->interface(0).attach(m_stm32);
}

ToolRun run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"stm32boot"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    // As for a real main, a null pointer ends argv and argc does not count it. The pointers refer
    // into all, which must not change until the tool returns.
    argv.push_back(nullptr);
    ToolRun run;
    {
        // The inner block destroys both redirectors, which hand over the last unfinished line,
        // before run is returned.
        stdostream_redirector out(stdout, [&](const std::string& s) { run.out += s; });
        stdostream_redirector err(stderr, [&](const std::string& s) { run.err += s; });
        run.result = stm32boot_main(static_cast<int>(all.size()), argv.data());
    }
    return run;
}

std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Stepping by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

}  // namespace korvan::test
