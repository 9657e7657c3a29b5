#pragma once
// The seam under the usb backend's FT_ functions: the bus listing and the
// per-interface USB operations. The product uses the libftdi1 driver; tests
// put a recording fake here.
#include <cstdint>
#include <memory>
#include <vector>

#include "d2xx/usb/nodes.h"

namespace d2xx_usb {

// One open interface. Results follow libftdi1: negative on failure.
class Port {
public:
    virtual ~Port() = default;
    virtual int reset() = 0;
    virtual int purge(bool rx, bool tx) = 0;
    virtual int set_bitmode(uint8_t direction, uint8_t mode) = 0;
    virtual int set_latency_timer(uint8_t ms) = 0;
    virtual int get_latency_timer(uint8_t* ms) = 0;
    virtual int set_baudrate(int baud) = 0;
    // bits 7 or 8; stop 0 (one) or 2 (two); parity 0 none .. 4 space.
    virtual int set_line_property(int bits, int stop, int parity) = 0;
    // What has arrived, up to `size`, waiting at most about one latency period;
    // 0 when nothing. libftdi1 keeps asking the chip until it has `size` bytes
    // or a packet brings none, and the chip sends a packet without data only
    // when its latency timer expires: callers ask for what is on its way.
    virtual int read(uint8_t* buffer, int size) = 0;
    // Bytes the driver already holds, so that read() returns them at once.
    virtual int buffered() const { return 0; }
    // The size of each USB IN request; what the port held is dropped.
    virtual int set_in_transfer_size(unsigned bytes) {
        (void)bytes;
        return 0;
    }
    virtual int write(const uint8_t* buffer, int size) = 0;
    virtual int set_rts(bool high) = 0;
    virtual int set_dtr(bool high) = 0;
    // How long one write may wait for the chip to take its bytes; 0: the default.
    virtual void set_write_timeout(unsigned ms) { (void)ms; }
};

class Driver {
public:
    virtual ~Driver() = default;
    virtual std::vector<UsbDeviceInfo> list() = 0;
    // Null when the interface cannot be opened.
    virtual std::unique_ptr<Port> open(const UsbDeviceInfo& device, unsigned interface_index) = 0;
};

// The driver the FT_ functions use: the installed one, else make_default_driver().
Driver& driver();
// Replaces the driver (tests). Only while no handle is open.
void install_driver(std::unique_ptr<Driver> replacement);
// Defined by the libftdi1 driver in the product's module, by a fake in tests.
std::unique_ptr<Driver> make_default_driver();

// Where the driver's diagnostics go instead of the standard error stream:
// the handler FT_SetReportHandler set last, or null.
FT_REPORT_HANDLER report_handler();

// A driver's open that fails tells why (FT_OPEN_FAULT_*), for
// FT_GetLastOpenFault on the calling thread.
void note_open_fault(DWORD fault);

}  // namespace d2xx_usb
