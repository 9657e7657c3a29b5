#pragma once
// How the usb backend turns the FTDI chips on the USB bus into D2XX device
// nodes: one node per interface, with its description and location id.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "d2xx/d2xx.h"

namespace d2xx_usb {

// What the bus tells about one attached USB device.
struct UsbDeviceInfo {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;  // port numbers from the root hub down
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t bcd_device = 0;  // tells the FTDI chip type
    bool high_speed = false;
    std::string product_name;  // empty when the device could not be opened to ask
    std::string serial;
};

// D2XX type code for an FTDI chip with this bcdDevice.
DWORD chip_type(uint16_t bcd_device);
// Interfaces of a chip of that type.
unsigned interface_count(DWORD type);

// The location id of interface `interface_index` (0 = A) of the device at
// `bus` / `ports`. Stable for a USB port, distinct per interface:
//
//     bits 31..24  bus number
//     bits 23..4   the port path, four bits per level from the root:
//                  p1 << 16 | p2 << 12 | p3 << 8 | p4 << 4 | p5
//                  (paths deeper than five levels or with a port above 15
//                  use a 20-bit FNV-1a hash of the path instead, with the
//                  top bit set so it never equals a packed path)
//     bits 3..0    interface index + 1 (A = 1, B = 2, ...)
uint32_t location_id(uint8_t bus, std::span<const uint8_t> ports, unsigned interface_index);

struct NodeEntry {
    FT_DEVICE_LIST_INFO_NODE node;
    std::size_t device = 0;        // index into the device list it came from
    unsigned interface_index = 0;  // 0 = A
};

// Nodes for every FTDI (vendor 0x0403) device, one per interface, in bus order.
// Descriptions are the product name, followed by " A", " B", ... on
// multi-interface chips.
std::vector<NodeEntry> build_nodes(const std::vector<UsbDeviceInfo>& devices);

}  // namespace d2xx_usb
