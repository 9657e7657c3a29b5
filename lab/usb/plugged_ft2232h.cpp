/*
 * Ties one emulated chip's time on the bus to an object's lifetime: construction plugs it in,
 * destruction pulls it out.
 */
#include "lab/usb/plugged_ft2232h.h"

namespace korvan::usb_lab {

PluggedFt2232h::PluggedFt2232h(UsbBus& bus, std::shared_ptr<d2xx_virtual::VirtualChip> chip,
                               Ft2232hOptions options, NodeOptions node)
    : m_bus(bus),
      m_device(std::make_shared<UsbFt2232h>(std::move(chip), std::move(options))),
      m_node(bus.plug(m_device, node)) {}

PluggedFt2232h::~PluggedFt2232h() {
    pull_cable();
}

void PluggedFt2232h::pull_cable() {
    // The device goes dead before the bus removes it, so transfers under way find it disconnected.
    // The destructor may repeat this: unplug skips an entry already taken off.
    m_device->disconnect();
    m_bus.unplug(*m_device);
}

}  // namespace korvan::usb_lab
