#pragma once
// A device as the emulated USB bus (usb_bus.h) sees it: its place on the bus,
// its descriptors and what it answers on its endpoints. The bus publishes it
// in the testbed's sysfs and serves its device node to the real libusb; what
// belongs to the host's kernel - who claimed an interface, which driver is
// bound, the URBs in flight - stays on the bus side.
//
// Outcomes are given with libusb's names for them (LIBUSB_ERROR_*, negative):
// PIPE is a stall handshake, NO_DEVICE a device that is gone, TIMEOUT an
// endpoint that NAKed until the given time ran out. Devices are called from
// any thread.
#include <cstdint>
#include <vector>

namespace korvan::usb_lab {

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    virtual uint8_t bus() const = 0;
    virtual std::vector<uint8_t> ports() const = 0;  // from the root hub down
    virtual uint8_t address() const = 0;
    virtual int speed() const = 0;       // enum libusb_speed
    virtual bool connected() const = 0;  // false once the cable is pulled

    // Raw descriptors as the device returns them, header included.
    virtual std::vector<uint8_t> device_descriptor() const = 0;
    virtual std::vector<uint8_t> config_descriptor() const = 0;  // the whole set

    // The host's driver took interface `interface_number` / let it go; the
    // bus calls these once per change, never for an interface claimed twice.
    virtual int claim(int interface_number) = 0;
    virtual void release(int interface_number) = 0;
    // A bus reset: the device returns to its power-up settings.
    virtual void reset() = 0;

    // A control transfer: bytes moved (IN: into `data`), or an error.
    virtual int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned timeout_ms) = 0;
    // Bulk packets on `endpoint` (bit 7 set: IN), at most `length` bytes.
    // An IN transfer ends after a short packet; `transferred` counts the bytes
    // moved even when the transfer ends in an error (a timeout).
    virtual int bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                     unsigned timeout_ms) = 0;
};

}  // namespace korvan::usb_lab
