#pragma once
// A Korvan device as the lab plugs it in: a virtual FT2232H (VID 0x0403,
// PID 0x6010, "<product> A" and "<product> B") whose interface A carries the
// device's UART (the command line by default, more peers through uart()) and
// whose interface B takes a pin peer (the FPGA's SPI flash) or an MPSSE engine.
#include <memory>
#include <string>

#include "lab/d2xx_virtual/chip.h"
#include "lab/device/cli_peer.h"
#include "lab/device/uart_router.h"

namespace korvan::lab {

struct KorvanDeviceOptions {
    std::string product = "Korvan Device";
    // Interfaces get location ids base + 1 (A) and base + 2 (B).
    uint32_t base_location = 0x00002100;
    uint16_t vendor = 0x0403;
    uint16_t product_id = 0x6010;
    // The chip's serial number; its interfaces list it with their letter
    // ("<serial>A", "<serial>B") as D2XX does. Empty: none.
    std::string serial;
    CliOptions cli;
    bool time_model = false;  // see d2xx_virtual::VirtualChip::set_time_model
};

class KorvanDevice {
public:
    // Plugs the device in.
    explicit KorvanDevice(KorvanDeviceOptions options = {});
    // Unplugs it.
    ~KorvanDevice();
    KorvanDevice(const KorvanDevice&) = delete;
    KorvanDevice& operator=(const KorvanDevice&) = delete;

    d2xx_virtual::VirtualChip& chip() { return *m_chip; }
    // The chip for whatever else presents it to a host (the USB-level emulation).
    const std::shared_ptr<d2xx_virtual::VirtualChip>& shared_chip() const { return m_chip; }
    d2xx_virtual::Interface& uart_interface() { return m_chip->interface(0); }
    d2xx_virtual::Interface& flash_interface() { return m_chip->interface(1); }
    CliPeer& cli() { return *m_cli; }
    UartRouter& uart() { return *m_router; }

    // Another peer on interface A, active whenever `condition` holds.
    void add_uart_peer(std::shared_ptr<d2xx_virtual::BytePeer> peer,
                       UartRouter::Condition condition);
    // The peer on interface B's pins.
    void set_pin_peer(std::shared_ptr<d2xx_virtual::PinPeer> peer);
    void set_mpsse_engine(std::shared_ptr<d2xx_virtual::MpsseEngine> engine);

    // The location key ("loc:XXXXXXXX") of interface 'A' or 'B'.
    std::string location_key(char interface_letter) const;
    void unplug() { m_chip->unplug(); }

private:
    std::shared_ptr<d2xx_virtual::VirtualChip> m_chip;
    std::shared_ptr<CliPeer> m_cli;
    std::shared_ptr<UartRouter> m_router;
};

}  // namespace korvan::lab
