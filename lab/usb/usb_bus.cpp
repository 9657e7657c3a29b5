/*
 * Builds an emulated USB bus out of a umockdev testbed: a device becomes a sysfs entry written in
 * umockdev's text format, a named pipe as its node and an ioctl handler behind it. plug puts in
 * the hubs on the way to the port, then the device, then its node, and records the result in
 * m_devices. unplug ends the node's transfers and removes the entry, but the record stays until
 * the bus is destroyed, so node references stay valid. plug, unplug and node_file take the mutex;
 * the helpers that add entries rely on plug holding it.
 */
#include "lab/usb/usb_bus.h"

#include <libusb.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lab/usb/umockdev_preload.h"

namespace korvan::usb_lab {
namespace {

// A USB 2.0 hub (the root hub's descriptors, Linux Foundation 1d6b:0002):
// the device descriptor and its configuration with one interrupt endpoint.
const std::vector<uint8_t> hub_descriptors = {
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x06, 0x05, 0x03,
    0x02, 0x01, 0x01, 0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c};

// Two lower-case digits per byte without separators, so 0x0a becomes "0a"; the third char of the
// buffer is for the terminating null.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char pair[3];
    for (uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// Bus and device numbers are padded to three digits in node paths and in BUSNUM/DEVNUM: 5 becomes
// "005".
std::string three_digits(unsigned n) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", n);
    return text;
}

int speed_mbps(int speed) {
    switch (speed) {
        case LIBUSB_SPEED_LOW:
            return 1;  // sysfs says 1.5
        case LIBUSB_SPEED_FULL:
            return 12;
        case LIBUSB_SPEED_SUPER:
            return 5000;
        // High speed and any value not listed above count as 480.
        default:
            return 480;
    }
}

// The device's name in sysfs: "<bus>-<port>.<port>...", or "usb<bus>" for the root hub.
std::string sysname(uint8_t bus, const std::vector<uint8_t>& ports) {
    if (ports.empty())
        return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus) + "-";
    // Port 3 of a hub on port 2 of bus 1 gives "1-2.3".
    for (std::size_t i = 0; i < ports.size(); ++i)
        name += (i ? "." : "") + std::to_string(ports[i]);
    return name;
}

// Nests one folder per hub level, because sysfs shows a device inside its parent: bus 1 with ports
// {2, 3} gives "/sys/devices/usb1/1-2/1-2.3".
std::string syspath_of(uint8_t bus, const std::vector<uint8_t>& ports) {
    std::string path = "/sys/devices/" + sysname(bus, {});
    for (std::size_t depth = 1; depth <= ports.size(); ++depth)
        path += "/" + sysname(bus, {ports.begin(), ports.begin() + static_cast<long>(depth)});
    return path;
}

// The port path without the bus number, as sysfs has it in devpath: {2, 3} gives "2.3", and the
// root hub is "0".
std::string devpath_of(const std::vector<uint8_t>& ports) {
    if (ports.empty())
        return "0";
    std::string devpath;
    for (std::size_t i = 0; i < ports.size(); ++i)
        devpath += (i ? "." : "") + std::to_string(ports[i]);
    return devpath;
}

}  // namespace

// What the bus keeps for one plugged device. Held by pointer, so the node does not move when the
// list grows.
struct UsbBus::Plugged {
    std::shared_ptr<UsbDevice> device;
    std::string syspath;
    std::string node_file;
    std::unique_ptr<UsbdevfsNode> node;
    // Cleared by unplug, which leaves the record in place: files still open on the node need its
    // handler, and node_file can still answer.
    bool present = true;
};

UsbBus::UsbBus() {
    if (!umockdev_preload_loaded())
        throw std::runtime_error(
            "the emulated USB bus needs umockdev's preload library: start the program with "
            "umockdev-wrapper (LD_PRELOAD=libumockdev-preload.so.0)");
    m_testbed = umockdev_testbed_new();
    // The returned string belongs to the caller, so it is copied into m_root and freed.
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    // Other users' programs may use the bus too: umockdev's preload makes
    // their udev monitors' sockets in this folder. Who may open a device node
    // is its mode alone.
    ::chmod(m_root.c_str(), 01777);
}

UsbBus::~UsbBus() {
    // The testbed goes first: no ioctl reaches a node after that.
    g_object_unref(m_testbed);
    // Destroys the nodes, which stops and joins their worker threads.
    m_devices.clear();
}

std::string UsbBus::root_dir() const {
    return m_root;
}

std::string UsbBus::devnode(uint8_t bus, uint8_t address) const {
    return "/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(address);
}

void UsbBus::add_device(const std::string& syspath, uint8_t bus, uint8_t address,
                        const std::string& devpath, int speed,
                        const std::vector<uint8_t>& descriptors) {
    const std::string node = devnode(bus, address);
    // 128 minors per bus, counted from address 1: bus 1 address 5 is minor 4, bus 2 address 1 is
    // minor 128.
    const unsigned minor = (bus - 1u) * 128u + (address - 1u);
    // One record in umockdev's format: P is the path without "/sys", N the node without "/dev/", E
    // a udev property, A a text attribute and H a binary attribute in hex.
    std::string text = "P: " + syspath.substr(std::strlen("/sys")) + "\n";
    text += "N: " + node.substr(std::strlen("/dev/")) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    text += "E: DEVNAME=" + node + "\n";
    text += "E: BUSNUM=" + three_digits(bus) + "\nE: DEVNUM=" + three_digits(address) + "\n";
    text += "A: busnum=" + std::to_string(bus) + "\n";
    text += "A: devnum=" + std::to_string(address) + "\n";
    text += "A: devpath=" + devpath + "\n";
    text += "A: speed=" + std::to_string(speed_mbps(speed)) + "\n";
    text += "A: bConfigurationValue=1\n";
    text += "A: dev=189:" + std::to_string(minor) + "\n";
    text += "H: descriptors=" + hex(descriptors) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, text.c_str(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add " + syspath + " to the testbed: " + message);
    }
    // Sent after the entry exists, so that a listener woken by the event can read its attributes.
    umockdev_testbed_uevent(m_testbed, syspath.c_str(), "add");
}

// Works from the root downwards, so a parent is there before its child. For ports {2, 3} on bus 1
// it adds usb1 at address 1 and 1-2 at the next hub address; 1-2.3 is the device itself and is
// left to plug.
void UsbBus::add_hubs(uint8_t bus, const std::vector<uint8_t>& ports) {
    // The root hub and every hub between it and the device's port.
    for (std::size_t depth = 0; depth < ports.size(); ++depth) {
        const std::vector<uint8_t> path(ports.begin(), ports.begin() + static_cast<long>(depth));
        const std::string syspath = syspath_of(bus, path);
        // Devices can share hubs, and unplug leaves hubs in place, so a hub is added just once.
        if (std::find(m_hubs.begin(), m_hubs.end(), syspath) != m_hubs.end())
            continue;
        const uint8_t address = depth == 0 ? 1 : m_next_hub_address++;
        add_device(syspath, bus, address, devpath_of(path), LIBUSB_SPEED_HIGH, hub_descriptors);
        m_hubs.push_back(syspath);
    }
}

// The returned reference stays valid until the bus is destroyed, even after unplug.
UsbdevfsNode& UsbBus::plug(std::shared_ptr<UsbDevice> device, NodeOptions options) {
    std::lock_guard lock(m_mutex);
    const uint8_t bus = device->bus();
    const auto ports = device->ports();
    // An empty port path would name the root hub itself.
    if (ports.empty())
        throw std::invalid_argument("a device needs a port of a hub");
    add_hubs(bus, ports);
    auto plugged = std::make_unique<Plugged>();
    plugged->device = device;
    plugged->syspath = syspath_of(bus, ports);
    auto descriptors = device->device_descriptor();
    const auto config = device->config_descriptor();
    // The sysfs descriptors file holds the device descriptor followed directly by the
    // configuration set.
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    add_device(plugged->syspath, bus, device->address(), devpath_of(ports), device->speed(),
               descriptors);

    // The node: a named pipe (its readiness is the node's poll state), root's
    // and 0664 as /dev/bus/usb nodes are without a udev rule.
    const std::string node = devnode(bus, device->address());
    plugged->node_file = m_root + node;
    ::unlink(plugged->node_file.c_str());
    // mkfifo's mode is cut down by the process's umask, so chmod sets it again in full.
    if (::mkfifo(plugged->node_file.c_str(), 0664) != 0 ||
        ::chmod(plugged->node_file.c_str(), 0664) != 0)
        throw std::runtime_error("cannot make the device node " + plugged->node_file + ": " +
                                 std::strerror(errno));
    plugged->node = std::make_unique<UsbdevfsNode>(device, plugged->node_file, options);
    GError* error = nullptr;
    // The testbed is given the path as clients know it, without the testbed's root folder in
    // front.
    if (!umockdev_testbed_attach_ioctl(m_testbed, node.c_str(), plugged->node->handler(), &error)) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot serve " + node + ": " + message);
    }
    // umockdev's preload connects here for every program that opens the
    // node; whether it may open it is the node's mode alone.
    ::chmod((m_root + "/ioctl" + node).c_str(), 0666);
    UsbdevfsNode& served = *plugged->node;
    m_devices.push_back(std::move(plugged));
    return served;
}

// Finds the device by identity, not by address. A device that is not on the bus, or was taken off
// before, is passed over silently.
void UsbBus::unplug(const UsbDevice& device) {
    std::lock_guard lock(m_mutex);
    for (auto& plugged : m_devices) {
        if (plugged->device.get() != &device || !plugged->present)
            continue;
        plugged->present = false;
        // Pending transfers are ended before the "remove" event goes out and the sysfs entry
        // disappears.
        plugged->node->disconnect();
        umockdev_testbed_uevent(m_testbed, plugged->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(m_testbed, plugged->syspath.c_str());
        ::unlink(plugged->node_file.c_str());
    }
}

// Also answers for a device already unplugged, whose file is then gone; throws for one that was
// never plugged in.
std::string UsbBus::node_file(const UsbDevice& device) const {
    std::lock_guard lock(m_mutex);
    for (const auto& plugged : m_devices)
        if (plugged->device.get() == &device)
            return plugged->node_file;
    throw std::invalid_argument("the device is not on the bus");
}

}  // namespace korvan::usb_lab
