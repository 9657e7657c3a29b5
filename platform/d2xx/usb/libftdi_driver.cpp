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
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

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
    X(ftdi_read_data_set_chunksize) \
    X(ftdi_write_data)              \
    X(ftdi_setrts)                  \
    X(ftdi_setdtr)                  \
    X(ftdi_get_error_string)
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
// libftdi1's own bound for one USB write.
constexpr int default_usb_write_timeout_ms = 5000;
constexpr uint16_t ftdi_vendor = 0x0403;

// What the user must do when the device node is not theirs.
constexpr const char* udev_advice =
    "The udev rule 60-korvan-ftdi.rules gives the logged-in user access: install it (the "
    "package puts it into /usr/lib/udev/rules.d; by hand: sudo cp 60-korvan-ftdi.rules "
    "/etc/udev/rules.d/), reload the rules with 'sudo udevadm control --reload-rules && sudo "
    "udevadm trigger' and plug the device in again.";

// The USB path's diagnostics go to the standard error stream, where the
// program prints its diagnostics, and to the handler the program set (its
// log): the FTDI access layer above keeps no error text, so this is where the
// user learns why a chip cannot be used.
void report(const std::string& text) {
    // A program that takes the reports tells the user itself, once, and in
    // the user's language; only without one does the backend print them.
    if (const FT_REPORT_HANDLER handler = report_handler()) {
        handler(("usb: " + text).c_str());
        return;
    }
    std::fprintf(stderr, "usb: %s\n", text.c_str());
    std::fflush(stderr);
}

DWORD open_fault(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_ACCESS:
            return FT_OPEN_FAULT_NO_ACCESS;
        case LIBUSB_ERROR_NO_DEVICE:
            return FT_OPEN_FAULT_GONE;
        case LIBUSB_ERROR_BUSY:
            return FT_OPEN_FAULT_BUSY;
        default:
            return FT_OPEN_FAULT_NONE;
    }
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

// "0403:6010 on bus 1 port 2.3"
std::string where(libusb_device* device, const libusb_device_descriptor& descriptor) {
    std::string text = hex4(descriptor.idVendor) + ":" + hex4(descriptor.idProduct) + " on bus " +
                       std::to_string(libusb_get_bus_number(device));
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    for (int i = 0; i < depth; ++i)
        text += (i == 0 ? " port " : ".") + std::to_string(ports[i]);
    return text;
}

// Why the device node could not be opened, and what to do about it.
std::string open_failure(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_ACCESS:
            return std::string("permission denied. ") + udev_advice;
        case LIBUSB_ERROR_NO_DEVICE:
            return "the device is no longer connected.";
        case LIBUSB_ERROR_BUSY:
            return "the device is busy: another program is using it.";
        default:
            return std::string("libusb error ") + std::to_string(libusb_error) + ".";
    }
}

// The device as the bus describes it; nothing when its descriptors cannot be
// read or do not describe the chip its bcdDevice names (a damaged or
// counterfeit chip, a bad cable): such a device is skipped with a report.
std::optional<UsbDeviceInfo> describe(libusb_device* device,
                                      const libusb_device_descriptor& descriptor) {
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

    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0) {
        report(where(device, descriptor) + " skipped: its configuration descriptor is unreadable.");
        return std::nullopt;
    }
    const unsigned interfaces = config->bNumInterfaces;
    libusb_free_config_descriptor(config);
    const unsigned expected = interface_count(chip_type(descriptor.bcdDevice));
    if (interfaces < expected) {
        report(where(device, descriptor) + " skipped: it has " + std::to_string(interfaces) +
               " interface(s) where its chip type has " + std::to_string(expected) + ".");
        return std::nullopt;
    }

    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != 0) {
        // Listed all the same, without its strings: opening it tells the user why.
        report("cannot read the names of " + where(device, descriptor) + ": " +
               open_failure(opened));
        return info;
    }
    bool readable = true;
    unsigned char text[128];
    if (descriptor.iProduct) {
        readable =
            libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text) >= 0;
        if (readable)
            info.product_name = reinterpret_cast<char*>(text);
    }
    if (readable && descriptor.iSerialNumber) {
        readable = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                                      sizeof text) >= 0;
        if (readable)
            info.serial = reinterpret_cast<char*>(text);
    }
    libusb_close(handle);
    if (!readable) {
        report(where(device, descriptor) + " skipped: its string descriptors are unreadable.");
        return std::nullopt;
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
    int buffered() const override { return static_cast<int>(m_ftdi->readbuffer_remaining); }
    int set_in_transfer_size(unsigned bytes) override {
        return m_lib.ftdi_read_data_set_chunksize(m_ftdi, bytes);
    }
    int write(const uint8_t* buffer, int size) override {
        return m_lib.ftdi_write_data(m_ftdi, buffer, size);
    }
    int set_rts(bool high) override { return m_lib.ftdi_setrts(m_ftdi, high ? 1 : 0); }
    int set_dtr(bool high) override { return m_lib.ftdi_setdtr(m_ftdi, high ? 1 : 0); }
    void set_write_timeout(unsigned ms) override {
        m_ftdi->usb_write_timeout = ms ? static_cast<int>(ms) : default_usb_write_timeout_ms;
    }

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
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
                descriptor.idVendor != ftdi_vendor)
                continue;
            if (auto info = describe(list[i], descriptor))
                devices.push_back(std::move(*info));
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
        bool found = false;
        for (ssize_t i = 0; i < count && !found; ++i) {
            libusb_device_descriptor descriptor{};
            found = libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                    descriptor.idVendor == wanted.vendor &&
                    descriptor.idProduct == wanted.product && same_port(list[i], wanted);
            if (found)
                result = open_dev(ftdi, list[i], descriptor, interface_index);
        }
        if (!found) {
            report("cannot open the FTDI device: it is no longer connected.");
            note_open_fault(FT_OPEN_FAULT_GONE);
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
    // libftdi1 opens the interface (detaching the kernel's serial driver
    // where it holds it); a look of our own first tells why it cannot.
    int open_dev(ftdi_context* ftdi, libusb_device* device,
                 const libusb_device_descriptor& descriptor, unsigned interface_index) {
        const std::string name =
            where(device, descriptor) + " interface " + static_cast<char>('A' + interface_index);
        libusb_device_handle* probe = nullptr;
        const int opened = libusb_open(device, &probe);
        if (opened != 0) {
            report("cannot open " + name + ": " + open_failure(opened));
            note_open_fault(open_fault(opened));
            return opened;
        }
        if (libusb_kernel_driver_active(probe, static_cast<int>(interface_index)) == 1)
            report("the kernel's serial driver holds " + name + "; detaching it.");
        libusb_close(probe);
        const int result = m_lib.ftdi_usb_open_dev(ftdi, device);
        if (result == -5) {  // the interface could not be claimed
            report("cannot open " + name +
                   ": the device is busy: another program (or a kernel driver that could not "
                   "be detached) is using it. Close that program and try again.");
            note_open_fault(FT_OPEN_FAULT_BUSY);
        } else if (result == -8) {
            report("cannot open " + name + ": permission denied. " + udev_advice);
            note_open_fault(FT_OPEN_FAULT_NO_ACCESS);
        } else if (result != 0)
            report("cannot open " + name + ": " + m_lib.ftdi_get_error_string(ftdi));
        return result;
    }

    Libftdi m_lib;
    bool m_loaded = false;
};

}  // namespace

std::unique_ptr<Driver> make_default_driver() {
    return std::make_unique<LibftdiDriver>();
}

}  // namespace d2xx_usb
