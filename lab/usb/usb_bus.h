#pragma once
// The emulated USB bus beneath Debian's real libusb: a umockdev testbed in
// which each plugged device has its sysfs entry (with the root hub and the
// hubs on its port path), a udev "add"/"remove" event, and a device node
// /dev/bus/usb/BBB/DDD served by a usbdevfs ioctl handler (usbdevfs_node.h).
// libusb, and Debian's libftdi1 over it, run unchanged: they enumerate
// through libudev and sysfs, open the node and talk usbdevfs to it.
//
// The process must run under umockdev's preload library
// (umockdev_preload.h); one bus at a time per process, as umockdev's testbed
// redirects the whole process's /sys and /dev/bus/usb.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lab/usb/usb_device.h"
#include "lab/usb/usbdevfs_node.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace korvan::usb_lab {

class UsbBus {
public:
    // Throws when the process does not run under umockdev's preload.
    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Puts the device on the bus; its node is root's with mode 0664, as
    // without a udev rule that gives it to the logged-in user.
    UsbdevfsNode& plug(std::shared_ptr<UsbDevice> device, NodeOptions options = {});
    // Takes it off: a "remove" event, then its sysfs entry and node go. Files
    // still open on the node fail with ENODEV.
    void unplug(const UsbDevice& device);

    // The device node's file in the testbed (for its owner and mode).
    std::string node_file(const UsbDevice& device) const;
    // The testbed's folder: what UMOCKDEV_DIR names for another process
    // that is to see the same bus.
    std::string root_dir() const;

private:
    struct Plugged;
    void add_hubs(uint8_t bus, const std::vector<uint8_t>& ports);
    void add_device(const std::string& syspath, uint8_t bus, uint8_t address,
                    const std::string& devpath, int speed, const std::vector<uint8_t>& descriptors);
    std::string devnode(uint8_t bus, uint8_t address) const;

    UMockdevTestbed* m_testbed;
    std::string m_root;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_hubs;  // sysfs paths of the hubs already there
    uint8_t m_next_hub_address = 100;
    std::vector<std::unique_ptr<Plugged>> m_devices;
};

}  // namespace korvan::usb_lab
