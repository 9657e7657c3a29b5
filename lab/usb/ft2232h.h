#pragma once
// An FT2232H as a USB host sees it, emulated over a chip of the virtual bus
// (lab/d2xx_virtual/chip.h) so that the chip's peers, its wire model and its MPSSE
// engine are the ones the virtual backend uses. What is USB-level lives here:
//
//  - the device, configuration and string descriptors of an FT2232H: two
//    vendor-class interfaces with bulk endpoints 0x81/0x02 (A) and 0x83/0x04
//    (B) of 512 bytes at high speed;
//  - the vendor requests: reset and purges, baud rate (the divisor decoded
//    into the real rate, so a wrong divisor garbles bytes as on a real line),
//    line properties, flow control, modem control, modem status, latency
//    timer, bit mode, pin read and the (blank) EEPROM;
//  - bulk IN packets that each start with the two modem-status bytes, sent
//    when a packet's 510 data bytes are there or the latency timer expires.
//    The timer runs from the last packet sent and restarts at every expiry,
//    so an IN transfer that finds no full packet waits for its next expiry,
//    and one that finds no data at all then gets the two status bytes alone;
//  - 4 KiB transmit and receive FIFOs per channel. In synchronous bit-bang
//    the chip clocks a sample only while its receive FIFO has room, so a host
//    that writes more than both FIFOs hold without reading stalls, and its
//    write ends in a timeout.
//
// UART bytes leave the transmit FIFO at once (the wire's own timing is the
// virtual chip's time model).
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lab/d2xx_virtual/chip.h"
#include "lab/usb/usb_device.h"

namespace korvan::usb_lab {

// Where the chip sits on the bus, and what its strings say.
struct Ft2232hOptions {
    uint8_t bus = 1;
    std::vector<uint8_t> ports{1};
    uint8_t address = 2;
    std::string manufacturer = "FTDI";
    std::string product;  // empty: the virtual chip's description without " A"
    std::string serial = "FT5KORV1";
};

// What the device itself can get wrong.
struct UsbFaults {
    bool garbled_config = false;   // the configuration descriptor set is cut short
    bool garbled_strings = false;  // string descriptors come back with the wrong type
};

// One channel as the chip understood the host's requests.
struct ChannelSettings {
    uint32_t baud = 0;  // the rate the baud register gives the UART
    uint8_t data_bits = 8;
    uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two
    uint8_t bit_mode = 0;   // 0 UART, 1 async bit-bang, 2 MPSSE, 4 sync bit-bang
    uint8_t direction = 0;
    uint8_t latency_ms = 16;
    uint8_t flow = 0;  // 0 none, 1 RTS/CTS, 2 DTR/DSR, 4 XON/XOFF
    bool dtr = false;
    bool rts = false;
    // The bit-bang sample clock: a quarter of the baud register's rate, the
    // scaling host libraries apply when they set a bit-bang rate.
    uint32_t sample_rate() const { return baud / 4; }
};

// What one channel's bulk IN endpoint did, for benchmarks.
struct InCounters {
    uint64_t transfers = 0;      // IN transfers answered
    uint64_t status_only = 0;    // of those, packets of the two status bytes alone
    uint64_t latency_waits = 0;  // transfers that waited for the latency timer to expire
};

class UsbFt2232h : public UsbDevice {
public:
    static constexpr std::size_t fifo_size = 4096;
    static constexpr std::size_t packet_size = 512;

    UsbFt2232h(std::shared_ptr<d2xx_virtual::VirtualChip> chip, Ft2232hOptions options = {});
    ~UsbFt2232h() override;

    // The bus publishes the descriptors when the chip is plugged: set
    // descriptor faults before.
    void set_faults(const UsbFaults& faults);
    ChannelSettings settings(unsigned channel) const;
    InCounters in_counters(unsigned channel) const;
    // Pulls the cable: from now on every request fails with "no device".
    void disconnect();
    bool connected() const override;

    // UsbDevice
    uint8_t bus() const override { return m_options.bus; }
    std::vector<uint8_t> ports() const override { return m_options.ports; }
    uint8_t address() const override { return m_options.address; }
    int speed() const override;
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    // Empty when the device stalls the request.
    std::vector<uint8_t> string_descriptor(uint8_t index, uint16_t language) const;
    int claim(int interface_number) override;
    void release(int interface_number) override;
    void reset() override;
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                uint8_t* data, uint16_t length, unsigned timeout_ms) override;
    int bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred,
             unsigned timeout_ms) override;

    class Channel;

private:
    UsbFaults faults() const;

    std::shared_ptr<d2xx_virtual::VirtualChip> m_chip;
    Ft2232hOptions m_options;
    std::array<std::unique_ptr<Channel>, 2> m_channels;
    mutable std::mutex m_mutex;  // faults
    UsbFaults m_faults;
    std::atomic<bool> m_disconnected{false};
};

}  // namespace korvan::usb_lab
