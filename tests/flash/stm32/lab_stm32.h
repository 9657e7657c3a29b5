#pragma once
// A virtual FT2232H with the lab's STM32 on interface A, and a way to run the
// bootloader tool with its two output streams captured.
#include <memory>
#include <string>
#include <vector>

#include "lab/d2xx_virtual/chip.h"
#include "lab/stm32/stm32_bootloader.h"

namespace korvan::test {

class LabStm32 {
public:
    explicit LabStm32(lab::Stm32Options options = {});

    lab::Stm32Bootloader& chip() { return *m_stm32; }
    d2xx_virtual::Interface& uart() { return m_chip->interface(0); }
    d2xx_virtual::VirtualChip& ftdi() { return *m_chip; }
    // Device text of interface A by its location key.
    std::string device() const { return "0x0403:0x6010:1/loc:00001001"; }

private:
    d2xx_virtual::ScopedChip m_chip;
    std::shared_ptr<lab::Stm32Bootloader> m_stm32;
};

struct ToolRun {
    int result = -1;
    std::string out;
    std::string err;
};

// Runs stm32boot_main with "stm32boot" followed by args.
ToolRun run_tool(const std::vector<std::string>& args);

std::vector<uint8_t> random_bytes(std::size_t n, unsigned seed);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_bytes(const std::string& path);
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace korvan::test
