#include "lab/device/korvan_device.h"

#include <cstdio>

namespace korvan::lab {

KorvanDevice::KorvanDevice(KorvanDeviceOptions options)
    : m_cli(std::make_shared<CliPeer>(options.cli)), m_router(std::make_shared<UartRouter>(m_cli)) {
    d2xx_virtual::ChipLayout layout =
        d2xx_virtual::make_chip_layout(d2xx_virtual::ChipType::ft2232h, options.product,
                                       options.base_location, options.vendor, options.product_id);
    if (!options.serial.empty())
        for (std::size_t i = 0; i < layout.interfaces.size(); ++i)
            layout.interfaces[i].serial = options.serial + static_cast<char>('A' + i);
    m_chip = d2xx_virtual::plug(std::move(layout));
    m_chip->set_time_model(options.time_model);
    m_chip->interface(0).attach(m_router);
}

KorvanDevice::~KorvanDevice() {
    m_chip->unplug();
    // Detach so that the peers' links go quiet before the peers go.
    m_chip->interface(0).attach(nullptr);
    m_chip->interface(1).attach_pins(nullptr);
    m_chip->interface(1).attach_mpsse(nullptr);
}

void KorvanDevice::add_uart_peer(std::shared_ptr<d2xx_virtual::BytePeer> peer,
                                 UartRouter::Condition condition) {
    m_router->add_route(std::move(peer), std::move(condition));
}

void KorvanDevice::set_pin_peer(std::shared_ptr<d2xx_virtual::PinPeer> peer) {
    m_chip->interface(1).attach_pins(std::move(peer));
}

void KorvanDevice::set_mpsse_engine(std::shared_ptr<d2xx_virtual::MpsseEngine> engine) {
    m_chip->interface(1).attach_mpsse(std::move(engine));
}

std::string KorvanDevice::location_key(char interface_letter) const {
    const std::size_t index = static_cast<std::size_t>(interface_letter - 'A');
    char key[16];
    std::snprintf(key, sizeof key, "loc:%08X",
                  static_cast<unsigned>(m_chip->layout().interfaces.at(index).location_id));
    return key;
}

}  // namespace korvan::lab
