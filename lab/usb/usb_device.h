#pragma once
// The emulated USB bus beneath libusb's API. lab/usb/libusb_bus.cpp builds a
// stand-in libusb-1.0.so.0 over it: a program linked with that library sees
// the devices plugged in here - through its own libusb calls and through any
// library it loads that calls libusb (Debian's libftdi1) - and nothing else.
//
// Every function returns a libusb error code (LIBUSB_ERROR_*, negative) on
// failure. Devices are called from any thread.
#include <cstdint>
#include <memory>
#include <vector>

namespace korvan::usb_lab {

class UsbDevice {
public:
    virtual ~UsbDevice() = default;

    virtual uint8_t bus() const = 0;
    virtual std::vector<uint8_t> ports() const = 0;  // from the root hub down
    virtual uint8_t address() const = 0;
    virtual int speed() const = 0;  // enum libusb_speed

    // Raw descriptors as the device returns them, header included.
    virtual std::vector<uint8_t> device_descriptor() const = 0;
    virtual std::vector<uint8_t> config_descriptor() const = 0;  // the whole set
    // Empty when the device stalls the request.
    virtual std::vector<uint8_t> string_descriptor(uint8_t index, uint16_t language) const = 0;

    // The host opens the device node; 0 or an error (no permission, gone).
    virtual int open() = 0;
    virtual bool kernel_driver_active(int interface_number) const = 0;
    virtual int detach_kernel_driver(int interface_number) = 0;
    virtual int claim(int interface_number) = 0;
    virtual void release(int interface_number) = 0;

    // A control transfer: bytes moved (IN: into `data`), or an error.
    virtual int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned timeout_ms) = 0;
    // A bulk transfer on `endpoint` (bit 7 set: IN). `transferred` counts the
    // bytes moved even when the transfer ends in an error (a timeout).
    virtual int bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                     unsigned timeout_ms) = 0;
};

// Puts a device on the bus; it is listed from the next device list on.
__attribute__((visibility("default"))) void plug(std::shared_ptr<UsbDevice> device);
// Takes it off the bus: it is no longer listed, and every open handle on it
// fails with LIBUSB_ERROR_NO_DEVICE (the device itself reports that).
__attribute__((visibility("default"))) void unplug(const UsbDevice* device);

}  // namespace korvan::usb_lab
