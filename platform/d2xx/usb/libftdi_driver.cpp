// The product's driver: real FTDI chips through libusb (listing) and libftdi1
// (every operation on an open interface).
//
// libftdi1's functions have the same C names as our FTDI access layer's. So
// libftdi1 is never linked: it is loaded here with RTLD_LOCAL (its symbols stay
// out of the global scope, where the product's own ftdi_* are) and, outside
// sanitizer builds, RTLD_DEEPBIND (its calls among its own functions bind to
// itself first, even if a program exported functions of the same names). We
// reach it only through the table below.
#include <dlfcn.h>
#include <ftdi.h>  // types only
#include <libusb.h>

#include <algorithm>
#include <memory>

#include "d2xx/usb/driver.h"

namespace d2xx_usb {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int libftdi_open_flags = RTLD_NOW | RTLD_LOCAL;  // sanitizers refuse DEEPBIND
#else
constexpr int libftdi_open_flags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

// The libftdi1 functions we call, looked up in the privately loaded library.
struct Libftdi {
    void* library = nullptr;
#define KORVAN_LIBFTDI_FUNCTIONS(X) \
    X(ftdi_new)                     \
    X(ftdi_free)                    \
    X(ftdi_set_interface)           \
    X(ftdi_usb_open_dev)            \
    X(ftdi_usb_close)               \
    X(ftdi_usb_reset)               \
    X(ftdi_tciflush)                \
    X(ftdi_tcoflush)                \
    X(ftdi_tcioflush)               \
    X(ftdi_set_bitmode)             \
    X(ftdi_set_latency_timer)       \
    X(ftdi_get_latency_timer)       \
    X(ftdi_set_baudrate)            \
    X(ftdi_set_line_property)       \
    X(ftdi_read_data)               \
    X(ftdi_write_data)              \
    X(ftdi_setrts)                  \
    X(ftdi_setdtr)
#define KORVAN_DECLARE(name) decltype(&::name) name = nullptr;
    KORVAN_LIBFTDI_FUNCTIONS(KORVAN_DECLARE)
#undef KORVAN_DECLARE

    bool load() {
        for (const char* name : {"libftdi1.so.2", "libftdi1.so"}) {
            library = dlopen(name, libftdi_open_flags);
            if (library)
                break;
        }
        if (!library)
            return false;
        bool complete = true;
#define KORVAN_RESOLVE(name)                                        \
    name = reinterpret_cast<decltype(name)>(dlsym(library, #name)); \
    complete = complete && name != nullptr;
        KORVAN_LIBFTDI_FUNCTIONS(KORVAN_RESOLVE)
#undef KORVAN_RESOLVE
        return complete;
    }
};

// Upper bound of one USB read; the chip itself answers within its latency timer.
constexpr int usb_read_timeout_ms = 100;
constexpr uint16_t ftdi_vendor = 0x0403;

UsbDeviceInfo describe(libusb_device* device, const libusb_device_descriptor& descriptor) {
    UsbDeviceInfo info;
    info.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth > 0)
        info.ports.assign(ports, ports + depth);
    info.vendor = descriptor.idVendor;
    info.product = descriptor.idProduct;
    info.bcd_device = descriptor.bcdDevice;
    info.high_speed = libusb_get_device_speed(device) >= LIBUSB_SPEED_HIGH;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) == 0) {
        unsigned char text[128];
        if (descriptor.iProduct &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text) > 0)
            info.product_name = reinterpret_cast<char*>(text);
        if (descriptor.iSerialNumber &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                               sizeof text) > 0)
            info.serial = reinterpret_cast<char*>(text);
        libusb_close(handle);
    }
    return info;
}

bool same_port(libusb_device* device, const UsbDeviceInfo& wanted) {
    if (libusb_get_bus_number(device) != wanted.bus)
        return false;
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    return depth >= 0 && static_cast<std::size_t>(depth) == wanted.ports.size() &&
           std::equal(wanted.ports.begin(), wanted.ports.end(), ports);
}

class LibftdiPort : public Port {
public:
    LibftdiPort(const Libftdi& lib, ftdi_context* ftdi) : m_lib(lib), m_ftdi(ftdi) {}
    ~LibftdiPort() override {
        m_lib.ftdi_usb_close(m_ftdi);
        m_lib.ftdi_free(m_ftdi);
    }
    int reset() override { return m_lib.ftdi_usb_reset(m_ftdi); }
    int purge(bool rx, bool tx) override {
        if (rx && tx)
            return m_lib.ftdi_tcioflush(m_ftdi);
        return rx ? m_lib.ftdi_tciflush(m_ftdi) : m_lib.ftdi_tcoflush(m_ftdi);
    }
    int set_bitmode(uint8_t direction, uint8_t mode) override {
        return m_lib.ftdi_set_bitmode(m_ftdi, direction, mode);
    }
    int set_latency_timer(uint8_t ms) override { return m_lib.ftdi_set_latency_timer(m_ftdi, ms); }
    int get_latency_timer(uint8_t* ms) override { return m_lib.ftdi_get_latency_timer(m_ftdi, ms); }
    int set_baudrate(int baud) override { return m_lib.ftdi_set_baudrate(m_ftdi, baud); }
    int set_line_property(int bits, int stop, int parity) override {
        return m_lib.ftdi_set_line_property(m_ftdi, static_cast<ftdi_bits_type>(bits),
                                            static_cast<ftdi_stopbits_type>(stop),
                                            static_cast<ftdi_parity_type>(parity));
    }
    int read(uint8_t* buffer, int size) override {
        return m_lib.ftdi_read_data(m_ftdi, buffer, size);
    }
    int write(const uint8_t* buffer, int size) override {
        return m_lib.ftdi_write_data(m_ftdi, buffer, size);
    }
    int set_rts(bool high) override { return m_lib.ftdi_setrts(m_ftdi, high ? 1 : 0); }
    int set_dtr(bool high) override { return m_lib.ftdi_setdtr(m_ftdi, high ? 1 : 0); }

private:
    const Libftdi& m_lib;
    ftdi_context* m_ftdi;
};

class LibftdiDriver : public Driver {
public:
    // libftdi1 stays loaded until the process ends: ports may outlive the driver
    // during shutdown.
    LibftdiDriver() { m_loaded = m_lib.load(); }

    std::vector<UsbDeviceInfo> list() override {
        std::vector<UsbDeviceInfo> devices;
        libusb_context* usb = nullptr;
        if (libusb_init(&usb) != 0)
            return devices;  // no USB here: no chips
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(usb, &list);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                descriptor.idVendor == ftdi_vendor)
                devices.push_back(describe(list[i], descriptor));
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        libusb_exit(usb);
        return devices;
    }

    std::unique_ptr<Port> open(const UsbDeviceInfo& wanted, unsigned interface_index) override {
        if (!m_loaded)
            return nullptr;  // without libftdi1 no chip can be driven
        ftdi_context* ftdi = m_lib.ftdi_new();
        if (!ftdi)
            return nullptr;
        if (m_lib.ftdi_set_interface(
                ftdi, static_cast<ftdi_interface>(INTERFACE_A + interface_index)) < 0) {
            m_lib.ftdi_free(ftdi);
            return nullptr;
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(ftdi->usb_ctx, &list);
        int result = -1;
        for (ssize_t i = 0; i < count && result != 0; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                descriptor.idVendor == wanted.vendor && descriptor.idProduct == wanted.product &&
                same_port(list[i], wanted))
                result = m_lib.ftdi_usb_open_dev(ftdi, list[i]);
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        if (result != 0) {
            m_lib.ftdi_free(ftdi);
            return nullptr;
        }
        ftdi->usb_read_timeout = usb_read_timeout_ms;
        return std::make_unique<LibftdiPort>(m_lib, ftdi);
    }

private:
    Libftdi m_lib;
    bool m_loaded = false;
};

}  // namespace

std::unique_ptr<Driver> make_default_driver() {
    return std::make_unique<LibftdiDriver>();
}

}  // namespace d2xx_usb
