#pragma once
// One device node of the emulated bus (/dev/bus/usb/BBB/DDD) as the Linux
// kernel's usbdevfs serves it, answering the ioctls that umockdev's preload
// forwards from the program (include/uapi/linux/usbdevice_fs.h):
//
//  - SUBMITURB, REAPURB, REAPURBNDELAY, DISCARDURB: asynchronous URBs, one
//    queue per endpoint, worked off in order against the device. A bulk IN URB
//    ends with a short packet or when full, an OUT URB when the device took
//    all of it; a discarded URB ends with -ENOENT and what it moved so far.
//    The node's file is readable for writing (poll's POLLOUT) exactly while a
//    completed URB waits to be reaped, as usbdevfs signals it.
//  - CONTROL: a synchronous control transfer.
//  - CLAIMINTERFACE, RELEASEINTERFACE, GETDRIVER, IOCTL(DISCONNECT, CONNECT):
//    one claimant per interface among the open files; the kernel's serial
//    driver (ftdi_sio) bound to the interfaces until a program detaches it.
//  - GET_CAPABILITIES, SETCONFIGURATION, CLEAR_HALT, RESET.
//
// When the device is gone, URBs in flight end with -ESHUTDOWN, REAPURBNDELAY
// hands out what completed and then fails with ENODEV, every other ioctl fails
// with ENODEV.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lab/usb/usb_device.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace korvan::usb_lab {

struct NodeOptions {
    bool serial_driver = false;  // ftdi_sio is bound to every interface at plug time
};

class UsbdevfsNode {
public:
    // `fifo` is the node's file in the testbed: a named pipe whose readiness
    // the node drives.
    UsbdevfsNode(std::shared_ptr<UsbDevice> device, const std::string& fifo, NodeOptions options);
    ~UsbdevfsNode();
    UsbdevfsNode(const UsbdevfsNode&) = delete;
    UsbdevfsNode& operator=(const UsbdevfsNode&) = delete;

    // The handler to attach to the node in the testbed.
    UMockdevIoctlBase* handler() const;

    // The device left the bus.
    void disconnect();
    // Faults between the device and the host:
    //   the endpoint answers every transfer with a stall until the host clears it;
    void stall(uint8_t endpoint);
    //   the next IN transfer on the endpoint that carries more than `offset`
    //   bytes arrives without its byte at `offset`.
    void lose_byte(uint8_t endpoint, std::size_t offset);
    std::size_t bytes_lost() const;  // so far

    // Waits until a transfer on the endpoint is under way at the device (a
    // reader blocked in a read); false when none starts in time.
    bool wait_for_transfer(uint8_t endpoint, std::chrono::milliseconds timeout) const;

    // The driver bound to an interface: "ftdi_sio", "usbfs" or "" (none).
    std::string driver(int interface_number) const;

    class State;

private:
    std::shared_ptr<State> m_state;
    UMockdevIoctlBase* m_handler;
};

}  // namespace korvan::usb_lab
