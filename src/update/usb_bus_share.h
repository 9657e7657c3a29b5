#pragma once
// How many devices are written at once when the user does not say: as many
// as one USB 2.0 high-speed bus carries, each at its full speed. The devices
// of a rack usually hang off one hub, and all the devices behind one
// high-speed hub or root port share its 480 Mbit/s; more of them at once
// only share the bus more thinly and finish no sooner.
#include <cstdint>

namespace korvan::update {

// What --jobs may be at most.
inline constexpr int kMaxJobs = 64;

// Bulk bytes per second one USB 2.0 high-speed bus carries in practice:
// 480 Mbit/s is 60 MB/s on the wire, bulk transfers fit at most 13 packets
// of 512 bytes into each 125 us microframe (53.2 MB/s), and host
// controllers and hubs reach about three quarters of that.
inline constexpr std::uint64_t kUsb2BusBytesPerSecond = 40'000'000;

// A Korvan device's busiest second of a full update, both directions
// added, measured from a recorded lab update with the time model: its FPGA
// flash written and verified in synchronous bit-bang at 3 MBd, 2.98 MB of
// samples out and as many echoed back (3.00 MB with the chip's two status
// bytes in each 512-byte packet), beside 10 kB of the controller's
// bootloader UART: 5.99 MB. The Dante module is reached over the network.
inline constexpr std::uint64_t kDeviceBusBytesPerSecond = 6'000'000;

// How many devices that each move `device` bytes per second a bus of `bus`
// bytes per second carries at once: at least one, at most kMaxJobs (also
// for a device that needs no bandwidth).
constexpr int devices_per_bus(std::uint64_t bus, std::uint64_t device) {
    if (device == 0 || bus / device >= static_cast<std::uint64_t>(kMaxJobs))
        return kMaxJobs;
    return bus / device == 0 ? 1 : static_cast<int>(bus / device);
}

// The default of --jobs: 6 (40 MB/s over 6 MB/s).
inline constexpr int kDefaultJobs =
    devices_per_bus(kUsb2BusBytesPerSecond, kDeviceBusBytesPerSecond);

}  // namespace korvan::update
