// The emulated FT2232H's bulk IN endpoint and its latency timer, and its
// synchronous bit-bang as FTDI documents it, driven as a host driver would.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lab/d2xx_virtual/chip.h"
#include "lab/usb/ft2232h.h"

namespace {

namespace dv = d2xx_virtual;
using korvan::usb_lab::UsbFt2232h;

constexpr uint8_t kVendorOut = 0x40;  // vendor request, host to device
constexpr uint16_t kChannelB = 2;

struct ChannelB {
    dv::ScopedChip chip{dv::make_chip_layout(dv::ChipType::ft2232h, "Korvan Device", 0x500)};
    UsbFt2232h usb{chip.get()};

    ChannelB() {
        EXPECT_EQ(usb.claim(1), 0);
    }
    void request(uint8_t request, uint16_t value) {
        EXPECT_EQ(usb.control(kVendorOut, request, value, kChannelB, nullptr, 0, 1000), 0);
    }
    void out(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> data = bytes;
        int moved = 0;
        EXPECT_EQ(usb.bulk(0x04, data.data(), static_cast<int>(data.size()), &moved, 1000), 0);
        EXPECT_EQ(moved, static_cast<int>(data.size()));
    }
    // One IN transfer; what came without the status bytes of each packet.
    std::vector<uint8_t> in(int length = 512) {
        std::vector<uint8_t> data(static_cast<std::size_t>(length));
        int moved = 0;
        EXPECT_EQ(usb.bulk(0x83, data.data(), length, &moved, 1000), 0);
        EXPECT_GE(moved, 2);
        std::vector<uint8_t> payload;
        for (int at = 0; at < moved; at += 512)
            payload.insert(payload.end(), data.begin() + at + 2,
                           data.begin() + std::min(moved, at + 512));
        return payload;
    }
};

TEST(UsbFt2232hIn, AnInWithNoDataWaitsForTheLatencyTimerAndBringsOnlyTheStatus) {
    ChannelB b;
    b.request(0x09, 2);           // latency timer 2 ms
    b.request(0x0B, 0x04FF);      // synchronous bit-bang, all pins out
    EXPECT_TRUE(b.in().empty());  // nothing to read: the status bytes alone
    auto counters = b.usb.in_counters(1);
    EXPECT_EQ(counters.transfers, 1u);
    EXPECT_EQ(counters.status_only, 1u);
    EXPECT_EQ(counters.latency_waits, 1u);

    // Pins at 0xFF, send 0x55 0xAA, read 0xFF 0x55: the chip reads the pins
    // before it drives each byte. Two bytes are no full packet, so they come
    // when the timer expires.
    b.out({0x55, 0xAA});
    EXPECT_EQ(b.in(), (std::vector<uint8_t>{0xFF, 0x55}));
    counters = b.usb.in_counters(1);
    EXPECT_EQ(counters.status_only, 1u);
    EXPECT_EQ(counters.latency_waits, 2u);

    // A whole packet's worth leaves at once, without waiting for the timer.
    b.out(std::vector<uint8_t>(510, 0x0F));
    const std::vector<uint8_t> full = b.in();
    ASSERT_EQ(full.size(), 510u);
    EXPECT_EQ(full.front(), 0xAA);
    EXPECT_EQ(b.usb.in_counters(1).latency_waits, 2u);
}

}  // namespace
