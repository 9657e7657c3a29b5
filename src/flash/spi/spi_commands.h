#pragma once
// SPI NOR command bytes and status bits used by the programmer.
#include <cstdint>

namespace spi_flash {

constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kSectorErase = 0xD8;
constexpr uint8_t kPageProgram = 0x02;
constexpr uint8_t kReadData = 0x03;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kReleasePowerDown = 0xAB;
constexpr uint8_t kPowerDown = 0xB9;
constexpr uint8_t kReadJedecId = 0x9F;

constexpr uint8_t kStatusBusy = 0x01;          // write in progress
constexpr uint8_t kStatusWriteEnabled = 0x02;  // write enable latch

}  // namespace spi_flash
