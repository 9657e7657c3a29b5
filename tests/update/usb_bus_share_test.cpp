// The default of --jobs: as many devices as one USB 2.0 bus carries at full
// speed, at least one and at most what --jobs takes.
#include "update/usb_bus_share.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace korvan::update;

namespace {

TEST(UsbBusShare, DevicesPerBusIsWhatTheBusCarriesWhole) {
    struct Case {
        std::uint64_t bus;
        std::uint64_t device;
        int devices;
    };
    const Case cases[] = {
        {40'000'000, 6'000'000, 6},   // a bus that has room for 6.7 devices carries 6
        {36'000'000, 6'000'000, 6},   // exactly six
        {35'999'999, 6'000'000, 5},   // one byte short of the sixth
        {40'000'000, 50'000'000, 1},  // a device faster than the bus still gets its turn
        {40'000'000, 0, kMaxJobs},    // a device that needs no bandwidth
        {40'000'000, 1, kMaxJobs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devices_per_bus(c.bus, c.device), c.devices)
            << "bus " << c.bus << " B/s, device " << c.device << " B/s";
}

TEST(UsbBusShare, TheDefaultFillsTheBusWithoutOverfillingIt) {
    EXPECT_LE(kDefaultJobs * kDeviceBusBytesPerSecond, kUsb2BusBytesPerSecond);
    EXPECT_GT((kDefaultJobs + 1) * kDeviceBusBytesPerSecond, kUsb2BusBytesPerSecond);
    EXPECT_GT(kDefaultJobs, 1);  // a rack is updated side by side by default
}

}  // namespace
