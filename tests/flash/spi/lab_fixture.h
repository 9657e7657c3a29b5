/*
 * Builds the test bench in layers: a simulated flash, a pin mapping around it, and a chip whose
 * second interface drives those pins. Tests open the device through the location string and then
 * look at the flash directly, so a result is checked without the code under test. The helpers
 * supply repeatable images, store them as files and mirror bytes for the bit-reversed modes.
 */
#pragma once
// A virtual FT2232H whose interface B carries the lab's SPI flash, wired for
// synchronous bit-bang or for the MPSSE engine, and image files to program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lab/d2xx_virtual/chip.h"
#include "lab/d2xx_virtual/mpsse_engine.h"
#include "lab/spi_flash/spi_flash_pins.h"
#include "support/temp_dir.h"

namespace spi_test {

using Bytes = std::vector<uint8_t>;

constexpr int kVid = 0x0403;
constexpr int kPid = 0x6010;
constexpr int kInterfaceB = 2;

enum class Wiring { bitbang, mpsse };

struct LabChip {
    explicit LabChip(korvan::lab::SpiNorTiming timing = {}, Wiring wiring = Wiring::bitbang,
                     uint32_t base_location = 0x2100)
        : flash(std::make_shared<korvan::lab::SpiNorFlash>(timing)),
          pins(std::make_shared<korvan::lab::SpiFlashPins>(
              flash, wiring == Wiring::bitbang ? korvan::lab::bitbang_pin_map()
                                               : korvan::lab::mpsse_pin_map())),
          chip(d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, "Korvan Device",
                                              base_location)) {
        interface_b().attach_pins(pins);
        if (wiring == Wiring::mpsse)
            interface_b().attach_mpsse(std::make_shared<d2xx_virtual::StandardMpsseEngine>());
        // "loc:" with eight hex digits and the terminator takes 13 of the 16 bytes.
        char key[16];
        std::snprintf(key, sizeof key, "loc:%08X", interface_b().layout().location_id);
        location = key;
    }

    // Interfaces count from 0 here, while kInterfaceB is 2.
    d2xx_virtual::Interface& interface_b() { return chip->interface(1); }

    // Members are initialised in this order, and pins is built from flash, so flash has to stay
    // first.
    std::shared_ptr<korvan::lab::SpiNorFlash> flash;
    std::shared_ptr<korvan::lab::SpiFlashPins> pins;
    d2xx_virtual::ScopedChip chip;
    std::string location;
};

// Bytes that never form a whole 256-byte block of 0xFF.
inline Bytes random_image(std::size_t size, unsigned seed = 7) {
    // A fixed seed gives the same bytes on each call, so failures repeat.
    std::mt19937 random(seed);
    Bytes image(size);
    for (auto& byte : image)
        byte = static_cast<uint8_t>(random() % 255);  // never 0xFF
    return image;
}

inline std::string write_image(const korvan::test::TempDir& dir, const std::string& name,
                               const Bytes& image) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return path.string();
}

// Bit n moves to bit 7 - n: 0x01 becomes 0x80.
inline uint8_t reversed(uint8_t byte) {
    uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit))
            out = static_cast<uint8_t>(out | (0x80u >> bit));
    return out;
}

inline Bytes reversed(Bytes bytes) {
    for (auto& byte : bytes)
        byte = reversed(byte);
    return bytes;
}

}  // namespace spi_test
