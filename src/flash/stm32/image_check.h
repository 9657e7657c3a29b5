#pragma once
// The STM32 family's check of an image against the controller it is meant
// for, made once the bootloader has identified the chip and before anything
// is erased: the image must hold data and lie wholly inside the chip's flash.
#include <cstdint>
#include <string>

#include "flash/stm32/stm32.h"

// Why the image of `file` (`size` bytes from `start`) cannot be written into
// `device`'s flash, naming the file, the image's size and range and the
// flash's; empty when it can.
std::string stm32_image_problem(const std::string& file, uint32_t start, uint32_t size,
                                const stm32_device& device);
