#pragma once
// An emulated FT2232H (ft2232h.h) plugged into the emulated USB bus
// (usb_bus.h); unplugged again when it goes.
//
//     korvan::usb_lab::UsbBus bus;
//     auto lab = korvan::lab::make_lab_device();
//     korvan::usb_lab::PluggedFt2232h chip(bus, lab.device->shared_chip());  // bus 1 port 1
#include <memory>
#include <string>

#include "lab/usb/ft2232h.h"
#include "lab/usb/usb_bus.h"

namespace korvan::usb_lab {

class PluggedFt2232h {
public:
    PluggedFt2232h(UsbBus& bus, std::shared_ptr<d2xx_virtual::VirtualChip> chip,
                   Ft2232hOptions options = {}, NodeOptions node = {});
    ~PluggedFt2232h();
    PluggedFt2232h(const PluggedFt2232h&) = delete;
    PluggedFt2232h& operator=(const PluggedFt2232h&) = delete;

    UsbFt2232h& operator*() const { return *m_device; }
    UsbFt2232h* operator->() const { return m_device.get(); }
    UsbdevfsNode& node() const { return m_node; }
    // The device node's file in the testbed.
    std::string node_file() const { return m_bus.node_file(*m_device); }

    // Pulls the cable: the chip stops answering, and the bus takes it off.
    void pull_cable();

private:
    UsbBus& m_bus;
    std::shared_ptr<UsbFt2232h> m_device;
    UsbdevfsNode& m_node;
};

}  // namespace korvan::usb_lab
