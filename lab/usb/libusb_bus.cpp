// A stand-in for libusb-1.0.so.0 over the emulated bus (usb_device.h): the
// libusb functions that Debian's libftdi1 and our usb backend call, with
// libusb's documented results, so that both run unchanged on emulated chips.
// Descriptors are parsed here from the raw bytes the device returns, as libusb
// does; control and bulk transfers go to the device.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "lab/usb/usb_device.h"

using korvan::usb_lab::UsbDevice;

// Devices on the emulated bus sit in one process-wide table, and each device list wraps them in
// reference-counted libusb_device objects that share ownership with the bus. Opening a device
// takes one more reference, so a handle still reaches its device after the list is freed or the
// device is unplugged. Requests on a handle go straight to the device, while the handle itself
// remembers which interfaces it has claimed so that closing can give them back. Configuration
// descriptors are parsed into a tree of pointers that a second table keeps alive until the caller
// frees it. A mutex guards each of the two tables.
struct libusb_context {};

struct libusb_device {
    std::shared_ptr<UsbDevice> device;
    // The initial reference belongs to the list entry that libusb_get_device_list creates. Every
    // list makes new wrappers, so two lists give different pointers for the same device.
    std::atomic<int> references{1};
};

struct libusb_device_handle {
    libusb_device* device = nullptr;
    // Interface numbers this handle holds, each at most once; libusb_close releases what is left.
    std::vector<int> claimed;
    bool auto_detach = false;
};

namespace {

// Guards g_bus. It is held while libusb_get_device_list asks devices for their descriptors, so a
// device must not call plug or unplug from there: the mutex is not recursive.
std::mutex g_bus_mutex;
std::vector<std::shared_ptr<UsbDevice>> g_bus;

// Everything one parsed configuration descriptor points into.
struct ParsedConfig {
    // The C structures form a chain of raw pointers: config points into interfaces, those into
    // settings, and those into endpoints. None of the vectors may grow once the pointers have been
    // set.
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    // The outer index is the order in which interface numbers first appear, the inner one the
    // order of that interface's alternate settings. The endpoints vector uses the same two
    // indices.
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};
std::mutex g_config_mutex;
// The key is the address of the config member inside its own heap-allocated ParsedConfig. Moving
// the unique_ptr into the map does not move that object, so the pointer given to the caller stays
// valid.
std::map<const libusb_config_descriptor*, std::unique_ptr<ParsedConfig>> g_configs;

// USB descriptors are little-endian: the bytes 0x00 0x02 give 0x0200, or 512. The caller must have
// checked that at + 1 is inside the vector.
uint16_t word(const std::vector<uint8_t>& d, std::size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// The device descriptor as the kernel reads it at enumeration; a device whose
// descriptor is short or of the wrong type never gets that far.
bool parse_device(const std::vector<uint8_t>& d, libusb_device_descriptor* out) {
    // The 18 bytes required here cover the highest index read below, d[17]. A rejected descriptor
    // leaves the output untouched.
    if (d.size() < LIBUSB_DT_DEVICE_SIZE || d[0] < LIBUSB_DT_DEVICE_SIZE ||
        d[1] != LIBUSB_DT_DEVICE)
        return false;
    out->bLength = d[0];
    out->bDescriptorType = d[1];
    out->bcdUSB = word(d, 2);
    out->bDeviceClass = d[4];
    out->bDeviceSubClass = d[5];
    out->bDeviceProtocol = d[6];
    out->bMaxPacketSize0 = d[7];
    out->idVendor = word(d, 8);
    out->idProduct = word(d, 10);
    out->bcdDevice = word(d, 12);
    out->iManufacturer = d[14];
    out->iProduct = d[15];
    out->iSerialNumber = d[16];
    out->bNumConfigurations = d[17];
    return true;
}

// Walks the configuration set descriptor by descriptor; anything that does
// not add up (lengths, counts, types) makes the whole set unreadable.
std::unique_ptr<ParsedConfig> parse_config(const std::vector<uint8_t>& d) {
    if (d.size() < LIBUSB_DT_CONFIG_SIZE || d[0] < LIBUSB_DT_CONFIG_SIZE ||
        d[1] != LIBUSB_DT_CONFIG)
        return nullptr;
    const std::size_t total = word(d, 2);
    // From here on total bounds the walk, so it may not exceed the bytes really returned. Two
    // interfaces with two endpoints each take 9 + 2 * (9 + 7 + 7) = 55 bytes; if only 40 arrive,
    // the set is rejected. Bytes after total are ignored.
    if (total < d[0] || total > d.size())
        return nullptr;
    auto parsed = std::make_unique<ParsedConfig>();
    auto& c = parsed->config;
    c.bLength = d[0];
    c.bDescriptorType = d[1];
    c.wTotalLength = static_cast<uint16_t>(total);
    c.bNumInterfaces = d[4];
    c.bConfigurationValue = d[5];
    c.iConfiguration = d[6];
    c.bmAttributes = d[7];
    c.MaxPower = d[8];
    std::map<uint8_t, std::size_t> index_of;  // interface number -> position
    for (std::size_t at = d[0]; at < total;) {
        const uint8_t length = d[at];
        // A length of zero would keep the loop in place forever, and a length of one would leave
        // no type byte to read.
        if (length < 2 || at + length > total)
            return nullptr;
        const uint8_t type = d[at + 1];
        if (type == LIBUSB_DT_INTERFACE) {
            if (length < LIBUSB_DT_INTERFACE_SIZE)
                return nullptr;
            libusb_interface_descriptor i{};
            i.bLength = length;
            i.bDescriptorType = type;
            i.bInterfaceNumber = d[at + 2];
            i.bAlternateSetting = d[at + 3];
            i.bNumEndpoints = d[at + 4];
            i.bInterfaceClass = d[at + 5];
            i.bInterfaceSubClass = d[at + 6];
            i.bInterfaceProtocol = d[at + 7];
            i.iInterface = d[at + 8];
            // A repeated interface number is another alternate setting and goes to the existing
            // position. Interface numbers 0, 1, 1 give positions 0, 1, 1, so the second interface
            // ends up with two settings.
            auto [it, added] = index_of.emplace(i.bInterfaceNumber, parsed->settings.size());
            if (added) {
                parsed->settings.emplace_back();
                parsed->endpoints.emplace_back();
            }
            parsed->settings[it->second].push_back(i);
            // An entry is added even for a setting without endpoints, so that settings and
            // endpoints keep matching indices.
            parsed->endpoints[it->second].emplace_back();
        } else if (type == LIBUSB_DT_ENDPOINT) {
            // An endpoint that comes before the first interface descriptor has no setting to
            // belong to.
            if (length < LIBUSB_DT_ENDPOINT_SIZE || parsed->endpoints.empty())
                return nullptr;
            libusb_endpoint_descriptor e{};
            e.bLength = length;
            e.bDescriptorType = type;
            e.bEndpointAddress = d[at + 2];
            e.bmAttributes = d[at + 3];
            e.wMaxPacketSize = word(d, at + 4);
            e.bInterval = d[at + 6];
            parsed->endpoints.back().back().push_back(e);
        }
        // Descriptors of other types are stepped over by their length and do not make the set
        // invalid.
        at += length;
    }
    // Alternate settings share one position, so this compares the number of distinct interfaces
    // with the header's count.
    if (parsed->settings.size() != c.bNumInterfaces)
        return nullptr;
    // Pointers are taken only after the walk, because a push_back during it could reallocate a
    // vector and leave earlier pointers dangling.
    for (std::size_t i = 0; i < parsed->settings.size(); ++i)
        for (std::size_t s = 0; s < parsed->settings[i].size(); ++s) {
            auto& setting = parsed->settings[i][s];
            const auto& endpoints = parsed->endpoints[i][s];
            if (endpoints.size() != setting.bNumEndpoints)
                return nullptr;
            setting.endpoint = endpoints.data();
        }
    for (const auto& settings : parsed->settings)
        parsed->interfaces.push_back({settings.data(), static_cast<int>(settings.size())});
    // Set last, once the interfaces vector has reached its final size.
    c.interface = parsed->interfaces.data();
    return parsed;
}

// The reference is good while the handle is open: the handle holds a reference to the wrapper, and
// the wrapper shares ownership of the device.
UsbDevice& device_of(libusb_device_handle* handle) {
    return *handle->device->device;
}

}  // namespace

namespace korvan::usb_lab {

void plug(std::shared_ptr<UsbDevice> device) {
    std::lock_guard lock(g_bus_mutex);
    g_bus.push_back(std::move(device));
}

// Drops only the bus's share of the device. Wrappers and open handles keep it alive, and a device
// plugged twice loses both entries.
void unplug(const UsbDevice* device) {
    std::lock_guard lock(g_bus_mutex);
    g_bus.erase(std::remove_if(g_bus.begin(), g_bus.end(),
                               [device](const auto& d) { return d.get() == device; }),
                g_bus.end());
}

}  // namespace korvan::usb_lab

extern "C" {

// A null pointer asks for libusb's default context, which needs no object here because the bus is
// common to all contexts.
int LIBUSB_CALL libusb_init(libusb_context** context) {
    if (context)
        *context = new libusb_context;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) {
    delete context;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The devices are copied out under the lock, so the wrappers can be allocated after it is
    // released.
    std::vector<std::shared_ptr<UsbDevice>> devices;
    {
        std::lock_guard lock(g_bus_mutex);
        for (const auto& device : g_bus) {
            libusb_device_descriptor descriptor;
            if (parse_device(device->device_descriptor(), &descriptor))
                devices.push_back(device);
        }
    }
    // The extra zeroed slot is the null that ends the list. An empty bus still gives a one-slot
    // array that the caller must free.
    auto** out =
        static_cast<libusb_device**>(std::calloc(devices.size() + 1, sizeof(libusb_device*)));
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out[i] = new libusb_device;
        out[i]->device = devices[i];
    }
    *list = out;
    return static_cast<ssize_t>(devices.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device) {
    ++device->references;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device) {
    // The decrement is atomic, so exactly one caller sees the count reach zero and deletes the
    // wrapper.
    if (device && --device->references == 0)
        delete device;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list)
        return;
    // Without unref_devices the caller keeps one reference per device and has to drop each itself.
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d)
            libusb_unref_device(*d);
    std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device,
                                             libusb_device_descriptor* descriptor) {
    return parse_device(device->device->device_descriptor(), descriptor) ? 0 : LIBUSB_ERROR_IO;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t index,
                                             libusb_config_descriptor** config) {
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;  // the emulated devices have one configuration
    auto parsed = parse_config(device->device->config_descriptor());
    if (!parsed)
        return LIBUSB_ERROR_IO;
    *config = &parsed->config;
    // The table takes ownership here; without it the tree would be destroyed on return and the
    // caller's pointer would dangle.
    std::lock_guard lock(g_config_mutex);
    g_configs.emplace(*config, std::move(parsed));
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    std::lock_guard lock(g_config_mutex);
    // Erasing the entry frees the whole tree, interfaces and endpoints included. A null or unknown
    // pointer matches no entry and does nothing.
    g_configs.erase(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device) {
    return device->device->bus();
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device) {
    return device->device->address();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int length) {
    const auto ports = device->device->ports();
    // All or nothing: a buffer too short for the full port path gets no ports at all.
    if (length < 0 || static_cast<std::size_t>(length) < ports.size())
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device* device) {
    return device->device->speed();
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
    // The device may refuse; then no handle is made and no reference is taken.
    const int result = device->device->open();
    if (result < 0)
        return result;
    *handle = new libusb_device_handle;
    (*handle)->device = libusb_ref_device(device);
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    auto& claimed = handle->claimed;
    const auto it = std::find(claimed.begin(), claimed.end(), interface_number);
    if (it == claimed.end())
        return LIBUSB_ERROR_NOT_FOUND;
    claimed.erase(it);
    device_of(handle).release(interface_number);
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (!handle)
        return;
    // Each call removes the entry it is given, so the loop ends. It must run before the reference
    // is dropped, since that may destroy the device.
    while (!handle->claimed.empty())
        libusb_release_interface(handle, handle->claimed.back());
    libusb_unref_device(handle->device);
    delete handle;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    // Byte 5 is the configuration value. It is read from the raw bytes, so it is available even
    // when parse_config would reject the set; 0 is libusb's value for an unconfigured device.
    const auto raw = device_of(handle).config_descriptor();
    *configuration = raw.size() > 5 ? raw[5] : 0;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    int current = 0;
    libusb_get_configuration(handle, &current);
    // Selecting the configuration already active succeeds without touching the device; any other
    // value is not found.
    return configuration == current ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface_number) {
    return device_of(handle).kernel_driver_active(interface_number) ? 1 : 0;
}

// libftdi1 reads errno after a failed detach (EPERM: no permission); the
// kernel leaves ENODATA when no driver was bound, and so does this.
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
    if (!device_of(handle).kernel_driver_active(interface_number)) {
        errno = ENODATA;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    const int result = device_of(handle).detach_kernel_driver(interface_number);
    if (result == LIBUSB_ERROR_ACCESS)
        errno = EPERM;
    return result;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    // Only remembered here; libusb_claim_interface acts on it.
    handle->auto_detach = enable != 0;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    // Claiming an interface this handle already holds succeeds without asking the device, which
    // keeps the list free of duplicates.
    if (std::find(handle->claimed.begin(), handle->claimed.end(), interface_number) !=
        handle->claimed.end())
        return 0;
    // The driver has to go before the claim, and a failed detach ends the call with nothing
    // claimed.
    if (handle->auto_detach && device_of(handle).kernel_driver_active(interface_number)) {
        const int detached = device_of(handle).detach_kernel_driver(interface_number);
        if (detached < 0)
            return detached;
    }
    const int result = device_of(handle).claim(interface_number);
    // Only successful claims are recorded, so closing never releases an interface this handle did
    // not get.
    if (result == 0)
        handle->claimed.push_back(interface_number);
    return result;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char* data, uint16_t length,
                                        unsigned int timeout) {
    return device_of(handle).control(request_type, request, value, index, data, length, timeout);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    int moved = 0;
    const int result = device_of(handle).bulk(endpoint, data, length, &moved, timeout);
    // The count is reported on errors too, because a transfer that times out may have moved part
    // of its data.
    if (transferred)
        *transferred = moved;
    return result;
}

// Reads string `index` in the device's first language and turns it into
// ASCII ('?' for every other character), as libusb does.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* text, int length) {
    // Index 0 is the table of language IDs, not a string.
    if (index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A descriptor's length is a single byte, so 255 bytes hold the longest one.
    uint8_t buffer[255];
    int r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    LIBUSB_DT_STRING << 8, 0, buffer, sizeof buffer, 1000);
    if (r < 0)
        return r;
    // Two header bytes and one two-byte language ID are the least that can be used.
    if (r < 4)
        return LIBUSB_ERROR_IO;
    const uint16_t language = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
    r = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                                buffer, sizeof buffer, 1000);
    if (r < 0)
        return r;
    // A length byte larger than the count received means the descriptor was cut short.
    if (r < 2 || buffer[1] != LIBUSB_DT_STRING || buffer[0] > r)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // Characters are UTF-16 units of two bytes, and one place in text is kept for the terminator.
    // A 10-byte descriptor holds four characters; with a length of 4, three are copied and 3 is
    // returned. The bytes 0xE9 0x00 become '?' because the low byte is above 0x7F.
    for (int at = 2; at + 1 < buffer[0] && out < length - 1; at += 2)
        text[out++] = (buffer[at + 1] || buffer[at] & 0x80) ? '?' : buffer[at];
    text[out] = 0;
    return out;
}

// Asynchronous transfers: libftdi1 offers them, our backend never uses them.
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    // The packet descriptors follow the transfer in the same block, so one free releases both. A
    // negative count is taken as zero.
    const std::size_t size =
        sizeof(libusb_transfer) +
        sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(iso_packets, 0));
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer*) {
    // Nothing is ever queued, so a transfer's callback is never called and cancelling finds
    // nothing in flight.
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer*) {
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context*, struct timeval*) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval*,
                                                       int* completed) {
    // Setting the flag lets a caller that loops until completion leave its loop, though no event
    // was handled.
    if (completed)
        *completed = 1;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
