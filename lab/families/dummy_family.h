#pragma once
// The dummy family: components of method "dummyflasher" get the simulated
// flasher (DummyFlasher), which programs nothing. Only lab and test programs
// register it; it checks no connection of its own.
#include "flash/device_family.h"

namespace korvan::lab {

inline constexpr const char* DUMMY_METHOD = "dummyflasher";

const korvan::flash::DeviceFamily& dummy_family();

}  // namespace korvan::lab
