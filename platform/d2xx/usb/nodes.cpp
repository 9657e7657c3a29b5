/*
 * Turns the chips found on the bus into D2XX list entries, one per interface. The release number
 * gives the chip type, the type gives the interface count, and bus, port path and interface give
 * the location. Nothing is kept between calls, so a chip left in its port gets the same location
 * in every listing, which FT_OpenEx relies on.
 */
#include "d2xx/usb/nodes.h"

#include <cstring>

namespace d2xx_usb {
namespace {

constexpr uint16_t ftdi_vendor = 0x0403;

// `capacity` must be at least 1. Longer text is cut: a 16-byte field keeps 15 characters and the
// terminator.
void copy_text(char* dest, std::size_t capacity, const std::string& text) {
    const std::size_t n = std::min(capacity - 1, text.size());
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace

// The low byte is ignored: 0x0700 and 0x0705 give the same type.
DWORD chip_type(uint16_t bcd_device) {
    switch (bcd_device & 0xFF00) {
        case 0x0200:
            return FT_DEVICE_AM;
        case 0x0400:
            return FT_DEVICE_BM;
        case 0x0500:
            return FT_DEVICE_2232C;
        case 0x0600:
            return FT_DEVICE_232R;
        case 0x0700:
            return FT_DEVICE_2232H;
        case 0x0800:
            return FT_DEVICE_4232H;
        case 0x0900:
            return FT_DEVICE_232H;
        default:
            return FT_DEVICE_UNKNOWN;
    }
}

unsigned interface_count(DWORD type) {
    switch (type) {
        case FT_DEVICE_2232C:
        case FT_DEVICE_2232H:
            return 2;
        case FT_DEVICE_4232H:
            return 4;
        default:
            return 1;
    }
}

// Bus 1, ports 2.3, interface 0 gives path 0x23000 and location 0x01230001.
uint32_t location_id(uint8_t bus, std::span<const uint8_t> ports, unsigned interface_index) {
    // The path has 20 bits, 4 for each of five levels, with the port nearest the root highest.
    bool packable = ports.size() <= 5;
    for (uint8_t p : ports)
        packable = packable && p <= 15;
    uint32_t path = 0;
    if (packable) {
        for (std::size_t level = 0; level < ports.size(); ++level)
            path |= static_cast<uint32_t>(ports[level]) << (16 - 4 * level);
    } else {
        // Paths that do not fit are hashed to 19 bits, with the top path bit set.
        uint32_t hash = 2166136261u;
        for (uint8_t p : ports) {
            hash ^= p;
            hash *= 16777619u;
        }
        path = (hash & 0x7FFFF) | 0x80000;
    }
    return (static_cast<uint32_t>(bus) << 24) | (path << 4) | ((interface_index + 1) & 0xF);
}

// `entry.device` indexes `devices`, so callers keep that vector beside the result.
std::vector<NodeEntry> build_nodes(const std::vector<UsbDeviceInfo>& devices) {
    std::vector<NodeEntry> nodes;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const UsbDeviceInfo& device = devices[d];
        if (device.vendor != ftdi_vendor)
            continue;
        const DWORD type = chip_type(device.bcd_device);
        const unsigned count = interface_count(type);
        for (unsigned i = 0; i < count; ++i) {
            NodeEntry entry{};
            entry.device = d;
            entry.interface_index = i;
            entry.node.Flags = device.high_speed ? FT_FLAGS_HISPEED : 0;
            entry.node.Type = type;
            entry.node.ID = (static_cast<DWORD>(device.vendor) << 16) | device.product;
            entry.node.LocId = location_id(device.bus, device.ports, i);
            std::string description = device.product_name;
            // "Dual" becomes "Dual B" for the second interface; an empty name becomes "B". An
            // empty serial stays empty.
            if (count > 1) {
                if (!description.empty())
                    description += ' ';
                description += static_cast<char>('A' + i);
            }
            std::string serial = device.serial;
            if (count > 1 && !serial.empty())
                serial += static_cast<char>('A' + i);  // as D2XX names per-interface serials
            copy_text(entry.node.Description, sizeof entry.node.Description, description);
            copy_text(entry.node.SerialNumber, sizeof entry.node.SerialNumber, serial);
            nodes.push_back(entry);
        }
    }
    return nodes;
}

}  // namespace d2xx_usb
