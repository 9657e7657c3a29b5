/*
 * Answers the usbdevfs ioctls of client programs for one emulated device. umockdev's signals lead
 * to on_ioctl and on_vanished; a submitted URB is checked, acknowledged and only then queued for
 * the worker thread of its endpoint, which calls the device. Finished URBs go to a list per
 * client, from which reap hands them back, or straight to a reap that is already waiting. One
 * mutex guards the shared state: methods ending in _locked need it held, while run and the two
 * methods beneath it need it free, because they take it themselves and the device may block.
 */
#include "lab/usb/usbdevfs_node.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace korvan::usb_lab {
namespace {

// Lets a unique_ptr own one GObject reference. The deleter is not run for a null pointer, so a
// failed resolve needs no special care.
struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};
using DataRef = std::unique_ptr<UMockdevIoctlData, Unref>;

// How long one call into the device may take before a URB looks again
// whether it was discarded.
constexpr unsigned slice_ms = 20;
// Key of the one queue for control URBs in both directions, whose own endpoint value is 0x00 or
// 0x80.
constexpr uint8_t control_endpoint = 0;
constexpr const char* serial_driver_name = "ftdi_sio";
constexpr const char* usbfs_driver_name = "usbfs";

// The device's outcome as the kernel reports it in a URB's status.
int urb_status(int device_result) {
    // Timeouts do not need a case here: run_bulk retries them and control answers them itself.
    // Whatever has no case becomes a protocol error.
    switch (device_result) {
        case LIBUSB_ERROR_PIPE:
            return -EPIPE;
        case LIBUSB_ERROR_NO_DEVICE:
            return -ESHUTDOWN;
        case LIBUSB_ERROR_OVERFLOW:
            return -EOVERFLOW;
        default:
            return -EPROTO;
    }
}

// One submitted URB, passed by shared pointer from the queue to the worker and on to the client's
// completed list. The worker fills the local copies; the client sees them when the URB is reaped.
struct Urb {
    UMockdevIoctlClient* client;  // null once the file that submitted it is closed
    unsigned long address;        // the URB in the client's memory
    DataRef urb;                  // struct usbdevfs_urb, local copy
    DataRef buffer;               // its buffer; none when empty
    uint8_t type;
    uint8_t endpoint;
    unsigned flags;
    // For a control URB this is the 8 setup bytes plus the setup packet's own length field.
    int length;
    // Bytes moved so far; for a control URB the setup packet is not counted.
    int actual = 0;
    // Set under the mutex for a URB the device already has. It cannot be pulled back, so the
    // worker sees the mark later and reports -ENOENT.
    bool discarded = false;

    uint8_t* data() const { return buffer ? buffer->data : nullptr; }
    usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};
using UrbPtr = std::shared_ptr<Urb>;

// The queue holds URBs the device has not seen, current the one the worker is busy with. The
// worker keeps a reference to this object across its whole life, so it is held by pointer and must
// outlive the thread.
struct Endpoint {
    std::deque<UrbPtr> queue;
    UrbPtr current;
    std::condition_variable wake;
    std::thread worker;
};

// Interface numbers and which interface each endpoint belongs to, from the
// configuration descriptor set.
struct Layout {
    std::set<int> interfaces;
    std::map<uint8_t, int> endpoint_interface;
};

// Walks the set by each descriptor's length byte. With 9-byte configuration and interface
// descriptors, the first interface is read at offset 9 and its first endpoint at 18. An endpoint
// belongs to the last interface seen before it.
Layout layout_of(const std::vector<uint8_t>& config) {
    Layout layout;
    // No interface yet: an endpoint found before the first one is ignored.
    int current = -1;
    // A length below 2 would not even cover the header, and a length of 0 would loop for ever, so
    // the walk stops there.
    for (std::size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        const uint8_t type = config[at + 1];
        if (type == LIBUSB_DT_INTERFACE && at + 2 < config.size()) {
            current = config[at + 2];
            layout.interfaces.insert(current);
        } else if (type == LIBUSB_DT_ENDPOINT && at + 2 < config.size() && current >= 0) {
            layout.endpoint_interface[config[at + 2]] = current;
        }
    }
    return layout;
}

}  // namespace

class UsbdevfsNode::State {
public:
    State(std::shared_ptr<UsbDevice> device, const std::string& fifo, NodeOptions options)
        : m_device(std::move(device)),
          m_layout(layout_of(m_device->config_descriptor())),
          m_options(options) {
        // Opened for both directions because set_ready_locked writes and reads the same pipe, and
        // because Linux then opens it without waiting for a peer. Non-blocking, so neither call
        // can hang while the mutex is held.
        m_fifo = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fifo < 0)
            throw std::runtime_error("cannot open the device node " + fifo + ": " +
                                     std::strerror(errno));
        // One page: a single byte in the pipe takes its only slot, so the
        // node is not writable until the byte is read again.
        (void)::fcntl(m_fifo, F_SETPIPE_SZ, 4096);
        // Nothing is completed yet, so the pipe is filled and the node starts as not writable.
        set_ready_locked(false);
        // The serial driver starts out bound to every interface, as after a real plug-in; a client
        // has to detach it before it can claim.
        if (options.serial_driver)
            m_serial_driver = m_layout.interfaces;
    }

    ~State() {
        std::map<uint8_t, std::unique_ptr<Endpoint>> endpoints;
        {
            // Under the mutex, workers are told to stop and the endpoints are moved aside. The map
            // entries hold pointers, so the Endpoint objects stay where the workers refer to them.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            for (auto& [address, endpoint] : m_endpoints)
                endpoint->wake.notify_all();
            endpoints.swap(m_endpoints);
        }
        // Joined without the mutex, which a worker needs in order to wake and leave. A worker
        // inside a device call is waited for until that call returns.
        for (auto& [address, endpoint] : endpoints)
            if (endpoint->worker.joinable())
                endpoint->worker.join();
        ::close(m_fifo);
    }

    gboolean on_ioctl(UMockdevIoctlClient* client);
    void on_vanished(UMockdevIoctlClient* client);

    // Ends what is queued and makes later ioctls fail with ENODEV, apart from reaps of URBs
    // already completed.
    void disconnect() {
        std::lock_guard lock(m_mutex);
        gone_locked();
    }
    // The halt stays until the client clears it. A bulk transfer under way notices it before its
    // next call into the device.
    void stall(uint8_t endpoint) {
        std::lock_guard lock(m_mutex);
        m_halted.insert(endpoint);
    }
    // Arms a single loss on an IN endpoint: the byte at this offset within one piece delivered by
    // the device is dropped. Arming again replaces an offset not used yet.
    void lose_byte(uint8_t endpoint, std::size_t offset) {
        std::lock_guard lock(m_mutex);
        m_lose_at[endpoint] = offset;
    }
    std::string driver(int interface_number) const {
        std::lock_guard lock(m_mutex);
        return driver_locked(interface_number);
    }
    std::size_t bytes_lost() const {
        std::lock_guard lock(m_mutex);
        return m_bytes_lost;
    }
    // Waits until the device has a URB on this endpoint; one that has already ended does not
    // count. The URB's endpoint is compared and not the map's key, since a control IN URB is 0x80
    // but sits in queue 0. False means the time ran out.
    bool wait_for_transfer(uint8_t address, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        return m_started.wait_for(lock, timeout, [&] {
            for (const auto& [queue, endpoint] : m_endpoints)
                if (endpoint->current && endpoint->current->endpoint == address)
                    return true;
            return false;
        });
    }

private:
    // Each returns 0 or a positive result, or -errno.
    long capabilities(UMockdevIoctlData* arg);
    long submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool wait);
    long discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long control(UMockdevIoctlData* arg);
    long claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long release(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long get_driver(UMockdevIoctlData* arg);
    long driver_ioctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long disconnect_claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    long set_configuration(UMockdevIoctlData* arg);
    long clear_halt(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

    // Empty when nobody has the interface. The serial driver and a claimant exclude each other:
    // claim_locked refuses a bound interface, and USBDEVFS_CONNECT leaves a claimed one alone.
    std::string driver_locked(int interface_number) const {
        if (m_serial_driver.count(interface_number))
            return serial_driver_name;
        if (m_claimant.count(interface_number))
            return usbfs_driver_name;
        return {};
    }
    int claim_locked(UMockdevIoctlClient* client, int interface_number);
    void release_locked(int interface_number);
    // The interface of an endpoint is the caller's, claimed now if nobody has it.
    int check_interface_locked(UMockdevIoctlClient* client, uint8_t endpoint);
    void gone_locked();
    void set_ready_locked(bool ready);
    void complete_locked(const UrbPtr& urb, int status);
    void deliver_locked(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    Endpoint& endpoint_locked(uint8_t address);
    void work(uint8_t address);
    int run(Urb& urb);
    int run_control(Urb& urb);
    int run_bulk(Urb& urb);

    std::shared_ptr<UsbDevice> m_device;
    // Declared after m_device because it is built from that member; the constructor's own
    // parameter has been moved from by then.
    const Layout m_layout;
    const NodeOptions m_options;
    int m_fifo = -1;
    mutable std::mutex m_mutex;
    // Whether the pipe is empty, which makes the node writable. It starts as true to match the new
    // pipe, so the constructor's call really writes the byte.
    bool m_ready = true;
    bool m_gone = false;
    bool m_stopping = false;
    std::set<int> m_serial_driver;
    // The client that holds each claimed interface. A missing key means unclaimed.
    std::map<int, UMockdevIoctlClient*> m_claimant;
    std::set<uint8_t> m_halted;
    // Endpoints with a loss armed; an entry is erased once it has struck.
    std::map<uint8_t, std::size_t> m_lose_at;
    std::size_t m_bytes_lost = 0;
    std::map<UMockdevIoctlClient*, std::deque<UrbPtr>> m_completed;
    // Completed URBs of all clients together. The node has a single pipe, so it polls as ready
    // while any client has something to reap.
    std::size_t m_completed_count = 0;
    // Blocking REAPURBs waiting for a URB to complete.
    std::map<UMockdevIoctlClient*, UMockdevIoctlData*> m_waiting_reaps;
    // Filled as endpoints are first used, and keyed by queue: 0 for control, otherwise the
    // endpoint address.
    std::map<uint8_t, std::unique_ptr<Endpoint>> m_endpoints;
    mutable std::condition_variable m_started;  // a URB went to the device
    // The URB of the SUBMITURB being answered, with its endpoint queue: it goes
    // to the device only once the ioctl is complete, because completing it
    // copies the URB's memory back to the client while a worker would write it.
    // Only the ioctl thread touches it.
    UrbPtr m_submitted;
    uint8_t m_submitted_queue = 0;
};

// usbdevfs shows a reapable URB as a writable node. Here an empty pipe is writable and a pipe with
// one byte is not, so becoming ready means reading the byte out.
void UsbdevfsNode::State::set_ready_locked(bool ready) {
    if (ready == m_ready)
        return;
    uint8_t byte = 0;
    const ssize_t moved = ready ? ::read(m_fifo, &byte, 1) : ::write(m_fifo, &byte, 1);
    // If the pipe call failed, the old state is kept and the next change tries again.
    if (moved == 1)
        m_ready = ready;
}

// Runs once, however often the loss is noticed: by disconnect, by an ioctl or by a worker.
void UsbdevfsNode::State::gone_locked() {
    if (m_gone)
        return;
    m_gone = true;
    // URBs that never reached the device end at once; the ones under way end
    // when the device returns from them.
    for (auto& [address, endpoint] : m_endpoints) {
        // These may answer a blocked reap at once, which is why the reaps still waiting are looked
        // at only afterwards.
        for (auto& urb : endpoint->queue)
            complete_locked(urb, -ESHUTDOWN);
        endpoint->queue.clear();
    }
    // Nothing more will complete for a blocking reap with nothing to reap.
    for (auto it = m_waiting_reaps.begin(); it != m_waiting_reaps.end();) {
        auto done = m_completed.find(it->first);
        if (done == m_completed.end() || done->second.empty()) {
            // Answers the blocked ioctl with ENODEV, then drops the reference reap took on its
            // argument.
            umockdev_ioctl_client_complete(it->first, -1, ENODEV);
            g_object_unref(it->second);
            it = m_waiting_reaps.erase(it);
        } else {
            ++it;
        }
    }
}

// The one way for a URB to end: fills in its result, puts it on its client's list and, if that
// client is blocked in a reap, answers it straight away.
void UsbdevfsNode::State::complete_locked(const UrbPtr& urb, int status) {
    if (!urb->client)
        return;  // its file is closed: nobody reaps it
    usbdevfs_urb* fields = urb->fields();
    fields->status = status;
    fields->actual_length = urb->actual;
    fields->error_count = 0;
    m_completed[urb->client].push_back(urb);
    ++m_completed_count;
    set_ready_locked(true);
    const auto waiting = m_waiting_reaps.find(urb->client);
    if (waiting != m_waiting_reaps.end()) {
        // Argument and client are copied out because erasing invalidates the iterator. The
        // reference goes last, as deliver_locked still uses the argument.
        UMockdevIoctlData* arg = waiting->second;
        UMockdevIoctlClient* client = waiting->first;
        m_waiting_reaps.erase(waiting);
        deliver_locked(client, arg);
        g_object_unref(arg);
    }
}

// Hands the client its oldest completed URB: the pointer it reaps is set to
// it, and the URB with its buffer goes back into the client's memory.
void UsbdevfsNode::State::deliver_locked(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The caller has made sure that the client's list is not empty.
    auto& done = m_completed[client];
    // A copy of the shared pointer, so the URB outlives its removal from the list until its memory
    // has been written back.
    const UrbPtr urb = done.front();
    done.pop_front();
    --m_completed_count;
    // Updated before the client is answered, so a poll right after the reap does not see a stale
    // ready state.
    set_ready_locked(m_completed_count > 0);
    // The argument is the address of the client's URB pointer.
    const DataRef pointer(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr));
    if (!pointer) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // Stores the client's own address of the URB, not that of the local copy. Completing the ioctl
    // then writes the linked data back.
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb->urb.get());
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Creates the endpoint and its thread on first use. The new worker blocks on the mutex the caller
// holds, so it cannot look itself up before the entry is complete.
Endpoint& UsbdevfsNode::State::endpoint_locked(uint8_t address) {
    auto& endpoint = m_endpoints[address];
    if (!endpoint) {
        endpoint = std::make_unique<Endpoint>();
        endpoint->worker = std::thread([this, address] { work(address); });
    }
    return *endpoint;
}

// Works off one endpoint's URBs in the order they were submitted.
void UsbdevfsNode::State::work(uint8_t address) {
    std::unique_lock lock(m_mutex);
    Endpoint& endpoint = *m_endpoints.at(address);
    while (true) {
        // The condition also covers a URB queued, or a stop requested, before the wait began.
        endpoint.wake.wait(lock, [&] { return m_stopping || !endpoint.queue.empty(); });
        if (m_stopping)
            return;
        endpoint.current = endpoint.queue.front();
        endpoint.queue.pop_front();
        m_started.notify_all();
        // Keeps the URB alive after current is reset below.
        const UrbPtr urb = endpoint.current;
        int status;
        // A halted endpoint fails the URB without calling the device.
        if (m_halted.count(urb->endpoint)) {
            status = -EPIPE;
        } else {
            // The device call runs unlocked so that other endpoints, discards and reaps go on
            // meanwhile. The URB stays visible as current, which is how discard finds it.
            lock.unlock();
            status = run(*urb);
            lock.lock();
        }
        // The cable may have been pulled during the call; the URBs queued behind this one then end
        // as well.
        if (!m_device->connected())
            gone_locked();
        // A discard wins over any other outcome, even success. The bytes moved up to then are
        // still reported.
        if (urb->discarded)
            status = -ENOENT;
        // A stall halts the endpoint until the host clears it.
        if (status == -EPIPE && urb->endpoint != control_endpoint)
            m_halted.insert(urb->endpoint);
        // Cleared before completion, so a discard that follows finds nothing pending and gets
        // -EINVAL.
        endpoint.current.reset();
        complete_locked(urb, status);
    }
}

// Called without the mutex. Interrupt URBs take the bulk path too.
int UsbdevfsNode::State::run(Urb& urb) {
    return urb.type == USBDEVFS_URB_TYPE_CONTROL ? run_control(urb) : run_bulk(urb);
}

// The buffer starts with the 8-byte setup packet and the data follow it. submit has checked that
// both fit.
int UsbdevfsNode::State::run_control(Urb& urb) {
    uint8_t* setup = urb.data();
    const uint8_t request_type = setup[0];
    const uint8_t request = setup[1];
    // Setup fields are little-endian: bytes 0x40 0x01 give 0x0140, that is 320.
    const auto word = [setup](int at) {
        return static_cast<uint16_t>(setup[at] | setup[at + 1] << 8);
    };
    const uint16_t value = word(2);
    const uint16_t index = word(4);
    const uint16_t length = word(6);
    // CLEAR_FEATURE(ENDPOINT_HALT) to an endpoint: the device takes the halt off.
    if (request_type == LIBUSB_RECIPIENT_ENDPOINT && request == LIBUSB_REQUEST_CLEAR_FEATURE &&
        value == 0) {
        std::lock_guard lock(m_mutex);
        // The low byte of the index names the endpoint. The halt is kept on this side, so the
        // device is not called.
        m_halted.erase(static_cast<uint8_t>(index));
        return 0;
    }
    const int moved = m_device->control(request_type, request, value, index, setup + 8, length, 0);
    if (moved < 0)
        return urb_status(moved);
    // Only data bytes count, as usbdevfs reports it; the setup packet is left out.
    urb.actual = moved;
    return 0;
}

// Moves the data in calls of at most slice_ms each. Between calls it looks at the flags, so a
// discard, halt, disconnect or shutdown takes effect after about 20 ms even when the endpoint has
// nothing to say.
int UsbdevfsNode::State::run_bulk(Urb& urb) {
    const bool in = urb.endpoint & LIBUSB_ENDPOINT_IN;
    while (urb.actual < urb.length) {
        {
            std::lock_guard lock(m_mutex);
            if (urb.discarded)
                return 0;  // ends as discarded
            if (m_gone || m_stopping)
                return -ESHUTDOWN;
            if (m_halted.count(urb.endpoint))
                return -EPIPE;
        }
        int moved = 0;
        const int result = m_device->bulk(urb.endpoint, urb.data() + urb.actual,
                                          urb.length - urb.actual, &moved, slice_ms);
        if (in && moved > 0) {
            std::lock_guard lock(m_mutex);
            const auto lose = m_lose_at.find(urb.endpoint);
            // Strikes the first piece that is long enough. With offset 3 and 10 bytes moved, bytes
            // 4 to 9 slide down by one and 9 bytes remain.
            if (lose != m_lose_at.end() && static_cast<std::size_t>(moved) > lose->second) {
                uint8_t* start = urb.data() + urb.actual;
                std::memmove(start + lose->second, start + lose->second + 1,
                             static_cast<std::size_t>(moved) - lose->second - 1);
                --moved;
                ++m_bytes_lost;
                m_lose_at.erase(lose);
            }
        }
        // Added before the result is looked at, because a timeout can come with bytes already
        // moved.
        urb.actual += moved;
        if (result == LIBUSB_ERROR_TIMEOUT)
            continue;  // the endpoint NAKed all along: try again
        if (result < 0)
            return urb_status(result);
        if (in) {
            // A short packet ends the transfer.
            if (moved == 0 || moved % 512 != 0) {
                // The client asked for a short read to count as an error; the bytes received are
                // still reported.
                if (urb.actual < urb.length && (urb.flags & USBDEVFS_URB_SHORT_NOT_OK))
                    return -EREMOTEIO;
                return 0;
            }
        }
    }
    return 0;
}

// Sorts one ioctl to its method and sends the answer. Methods return a result or a negative errno,
// which is turned into -1 with a positive errno here. TRUE tells umockdev that the request was
// handled.
gboolean UsbdevfsNode::State::on_ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result;
    switch (request) {
        // Reaps are sorted out before the check for a lost device, so that URBs completed before
        // the loss can still be collected.
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:
            result = reap(client, arg, request == USBDEVFS_REAPURB);
            // Here 1 is no result but means that reap has taken over the answer; completing the
            // ioctl again below would answer it twice.
            if (result == 1)
                return TRUE;  // answered, or answered when a URB completes
            break;
        default: {
            bool gone;
            {
                std::lock_guard lock(m_mutex);
                // A device can go without disconnect being called on the node, so its state is
                // checked at each ioctl.
                if (!m_device->connected())
                    gone_locked();
                gone = m_gone;
            }
            // The mutex is free again at this point, because the methods called below lock it
            // themselves.
            if (gone) {
                result = -ENODEV;
                break;
            }
            switch (request) {
                case USBDEVFS_GET_CAPABILITIES:
                    result = capabilities(arg);
                    break;
                case USBDEVFS_SUBMITURB:
                    result = submit(client, arg);
                    break;
                case USBDEVFS_DISCARDURB:
                    result = discard(client, arg);
                    break;
                case USBDEVFS_CONTROL:
                    result = control(arg);
                    break;
                case USBDEVFS_CLAIMINTERFACE:
                    result = claim(client, arg);
                    break;
                case USBDEVFS_RELEASEINTERFACE:
                    result = release(client, arg);
                    break;
                case USBDEVFS_GETDRIVER:
                    result = get_driver(arg);
                    break;
                case USBDEVFS_IOCTL:
                    result = driver_ioctl(client, arg);
                    break;
                case USBDEVFS_DISCONNECT_CLAIM:
                    result = disconnect_claim(client, arg);
                    break;
                case USBDEVFS_SETCONFIGURATION:
                    result = set_configuration(arg);
                    break;
                case USBDEVFS_CLEAR_HALT:
                    result = clear_halt(client, arg);
                    break;
                case USBDEVFS_RESET:
                    m_device->reset();
                    result = 0;
                    break;
                default:
                    result = -ENOTTY;
                    break;
            }
        }
    }
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, static_cast<int>(-result));
    else
        umockdev_ioctl_client_complete(client, result, 0);
    // The client's next ioctl comes after this one returns, so nothing can
    // reap or discard the URB before it is queued.
    if (m_submitted) {
        std::lock_guard lock(m_mutex);
        Endpoint& endpoint = endpoint_locked(m_submitted_queue);
        endpoint.queue.push_back(std::move(m_submitted));
        m_submitted.reset();
        endpoint.wake.notify_all();
    }
    return TRUE;
}

// What the argument points to, in local memory; null when the client's
// memory cannot be read.
template <typename T>
DataRef resolve(UMockdevIoctlData* arg) {
    return DataRef(umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr));
}

// Tells libusb what it may rely on. Reaping after a disconnect holds because reap looks at the
// completed list before it looks at the device.
long UsbdevfsNode::State::capabilities(UMockdevIoctlData* arg) {
    const auto caps = resolve<uint32_t>(arg);
    if (!caps)
        return -EFAULT;
    const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps->data, &value, sizeof value);
    return 0;
}

// Copies the URB and its buffer out of the client's memory and checks them. The URB is left in
// m_submitted and not queued here, as on_ioctl has to acknowledge the ioctl first.
long UsbdevfsNode::State::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto urb = std::make_shared<Urb>();
    urb->urb = resolve<usbdevfs_urb>(arg);
    if (!urb->urb)
        return -EFAULT;
    const usbdevfs_urb* fields = urb->fields();
    urb->client = client;
    // The address in the client's memory is what a later discard names the URB by.
    urb->address = urb->urb->client_addr;
    urb->type = fields->type;
    urb->endpoint = fields->endpoint;
    urb->flags = fields->flags;
    urb->length = fields->buffer_length;
    // Checked before the length is converted to an unsigned size for the copy, where a negative
    // value would become huge.
    if (urb->length < 0)
        return -EINVAL;
    if (urb->type != USBDEVFS_URB_TYPE_BULK && urb->type != USBDEVFS_URB_TYPE_CONTROL &&
        urb->type != USBDEVFS_URB_TYPE_INTERRUPT)
        return -EINVAL;  // the emulated devices have no isochronous endpoints
    if (urb->length > 0) {
        urb->buffer.reset(umockdev_ioctl_data_resolve(urb->urb.get(),
                                                      offsetof(usbdevfs_urb, buffer),
                                                      static_cast<gsize>(urb->length), nullptr));
        if (!urb->buffer)
            return -EFAULT;
    }
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // Without 8 bytes there is no setup packet to read.
        if (urb->length < 8)
            return -EINVAL;
        const uint8_t* setup = urb->data();
        // The data stage's length comes from the setup packet. If it says 64, the buffer needs at
        // least 72 bytes, and the URB's length becomes 72 even if the buffer is larger.
        const int length = setup[6] | setup[7] << 8;
        if (length > urb->length - 8)
            return -EINVAL;
        // The setup packet's direction decides, as usbdevfs does it.
        urb->endpoint = static_cast<uint8_t>((setup[0] & LIBUSB_ENDPOINT_IN) | control_endpoint);
        urb->length = 8 + length;
    }
    std::lock_guard lock(m_mutex);
    // Control URBs share one queue and so run in order whatever their direction.
    const uint8_t queue = urb->type == USBDEVFS_URB_TYPE_CONTROL ? control_endpoint : urb->endpoint;
    if (queue != control_endpoint) {
        // Known endpoints only: check_interface_locked looks the endpoint up with at(), which
        // would throw.
        if (!m_layout.endpoint_interface.count(urb->endpoint))
            return -ENOENT;
        if (const int checked = check_interface_locked(client, urb->endpoint); checked < 0)
            return checked;
    }
    m_submitted = std::move(urb);
    m_submitted_queue = queue;
    return 0;
}

// Returns 1 when the answer has been given or is left to a later completion, otherwise a negative
// errno for on_ioctl to send.
long UsbdevfsNode::State::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool wait) {
    std::lock_guard lock(m_mutex);
    auto done = m_completed.find(client);
    // Completed URBs come first, ahead of the check for a lost device.
    if (done != m_completed.end() && !done->second.empty()) {
        deliver_locked(client, arg);
        return 1;
    }
    if (m_gone || !m_device->connected())
        return -ENODEV;
    if (!wait)
        return -EAGAIN;
    // The ioctl stays open and the client blocked. The extra reference keeps the argument alive
    // until complete_locked, gone_locked or on_vanished drops it.
    m_waiting_reaps[client] = static_cast<UMockdevIoctlData*>(g_object_ref(arg));
    return 1;
}

// A URB still queued is completed here at once. One the device already has is only marked, and its
// worker completes it when the call returns. Either way the client has to reap it.
long UsbdevfsNode::State::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    unsigned long address = 0;
    // The argument is the URB's address itself, so it is compared as a number and not resolved as
    // a pointer.
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
    std::lock_guard lock(m_mutex);
    for (auto& [number, endpoint] : m_endpoints) {
        if (endpoint->current && endpoint->current->client == client &&
            endpoint->current->address == address) {
            endpoint->current->discarded = true;
            return 0;
        }
        auto& queue = endpoint->queue;
        const auto it = std::find_if(queue.begin(), queue.end(), [&](const UrbPtr& urb) {
            // The client is compared too, since two processes can use the same address.
            return urb->client == client && urb->address == address;
        });
        if (it != queue.end()) {
            const UrbPtr urb = *it;
            queue.erase(it);
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
                urb->actual = 0;
            complete_locked(urb, -ENOENT);
            return 0;
        }
    }
    return -EINVAL;  // not pending (any more)
}

// The synchronous control transfer: it calls the device directly on the ioctl thread, past the
// queues and without the mutex, and returns the number of bytes moved.
long UsbdevfsNode::State::control(UMockdevIoctlData* arg) {
    const auto transfer = resolve<usbdevfs_ctrltransfer>(arg);
    if (!transfer)
        return -EFAULT;
    auto* fields = reinterpret_cast<usbdevfs_ctrltransfer*>(transfer->data);
    DataRef data;
    // Without a data stage there is no buffer to fetch, and the device is given a null pointer.
    if (fields->wLength > 0) {
        data.reset(umockdev_ioctl_data_resolve(
            transfer.get(), offsetof(usbdevfs_ctrltransfer, data), fields->wLength, nullptr));
        if (!data)
            return -EFAULT;
    }
    const int moved =
        m_device->control(fields->bRequestType, fields->bRequest, fields->wValue, fields->wIndex,
                          data ? data->data : nullptr, fields->wLength, fields->timeout);
    // As a direct answer a lost device is ENODEV and a timeout ETIMEDOUT; urb_status would give
    // ESHUTDOWN and EPROTO, which are meant for a URB's status.
    if (moved == LIBUSB_ERROR_NO_DEVICE)
        return -ENODEV;
    if (moved == LIBUSB_ERROR_TIMEOUT)
        return -ETIMEDOUT;
    return moved < 0 ? urb_status(moved) : moved;
}

// Succeeds again for the client that already holds the interface, without telling the device
// twice. Another holder or the bound serial driver gives -EBUSY.
int UsbdevfsNode::State::claim_locked(UMockdevIoctlClient* client, int interface_number) {
    if (!m_layout.interfaces.count(interface_number))
        return -ENOENT;
    const auto holder = m_claimant.find(interface_number);
    if (holder != m_claimant.end())
        return holder->second == client ? 0 : -EBUSY;
    if (m_serial_driver.count(interface_number))
        return -EBUSY;
    const int claimed = m_device->claim(interface_number);
    if (claimed == LIBUSB_ERROR_NO_DEVICE)
        return -ENODEV;
    if (claimed < 0)
        return -EBUSY;
    // Recorded only after the device agreed, so a refused claim leaves no holder behind.
    m_claimant[interface_number] = client;
    return 0;
}

// Does not ask who is calling: release checks the owner first, whereas USBDEVFS_DISCONNECT may
// take the interface from any holder.
void UsbdevfsNode::State::release_locked(int interface_number) {
    const auto holder = m_claimant.find(interface_number);
    if (holder == m_claimant.end())
        return;
    // Copied before the erase, because the client is needed below to pick out its URBs.
    UMockdevIoctlClient* client = holder->second;
    m_claimant.erase(holder);
    // The file's URBs on the interface's endpoints are killed with it.
    for (auto& [address, endpoint] : m_endpoints) {
        const auto on = m_layout.endpoint_interface.find(address);
        // Skips other interfaces and the control queue, which belongs to none.
        if (on == m_layout.endpoint_interface.end() || on->second != interface_number)
            continue;
        if (endpoint->current && endpoint->current->client == client)
            endpoint->current->discarded = true;
        auto& queue = endpoint->queue;
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->client == client) {
                // Completed, not dropped, so that the client can still reap them with -ENOENT.
                complete_locked(*it, -ENOENT);
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    m_device->release(interface_number);
}

// The endpoint must be in the layout, which both callers check first. A claim made here is a full
// one and lasts until it is released or the file is closed.
int UsbdevfsNode::State::check_interface_locked(UMockdevIoctlClient* client, uint8_t endpoint) {
    const int interface_number = m_layout.endpoint_interface.at(endpoint);
    const auto holder = m_claimant.find(interface_number);
    if (holder != m_claimant.end() && holder->second == client)
        return 0;
    // usbdevfs claims the interface for a file that uses it without claiming.
    return claim_locked(client, interface_number);
}

long UsbdevfsNode::State::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto number = resolve<unsigned int>(arg);
    if (!number)
        return -EFAULT;
    std::lock_guard lock(m_mutex);
    return claim_locked(client, static_cast<int>(*reinterpret_cast<unsigned int*>(number->data)));
}

long UsbdevfsNode::State::release(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto number = resolve<unsigned int>(arg);
    if (!number)
        return -EFAULT;
    const int interface_number = static_cast<int>(*reinterpret_cast<unsigned int*>(number->data));
    std::lock_guard lock(m_mutex);
    if (!m_layout.interfaces.count(interface_number))
        return -ENOENT;
    const auto holder = m_claimant.find(interface_number);
    // An interface that is not claimed, or is held by another client, cannot be released.
    if (holder == m_claimant.end() || holder->second != client)
        return -EINVAL;
    release_locked(interface_number);
    return 0;
}

long UsbdevfsNode::State::get_driver(UMockdevIoctlData* arg) {
    const auto query = resolve<usbdevfs_getdriver>(arg);
    if (!query)
        return -EFAULT;
    auto* fields = reinterpret_cast<usbdevfs_getdriver*>(query->data);
    std::lock_guard lock(m_mutex);
    if (!m_layout.interfaces.count(static_cast<int>(fields->interface)))
        return -EINVAL;
    const std::string name = driver_locked(static_cast<int>(fields->interface));
    // -ENODATA says the interface exists but has no driver, in contrast to -EINVAL for an unknown
    // interface.
    if (name.empty())
        return -ENODATA;
    // Clearing the whole field first supplies the terminating null for the name.
    std::memset(fields->driver, 0, sizeof fields->driver);
    std::memcpy(fields->driver, name.data(), name.size());
    return 0;
}

// Commands to the interface's driver: detaching it or having it bound again.
long UsbdevfsNode::State::driver_ioctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto command = resolve<usbdevfs_ioctl>(arg);
    if (!command)
        return -EFAULT;
    const auto* fields = reinterpret_cast<const usbdevfs_ioctl*>(command->data);
    const int interface_number = fields->ifno;
    std::lock_guard lock(m_mutex);
    if (!m_layout.interfaces.count(interface_number))
        return -EINVAL;
    switch (fields->ioctl_code) {
        case USBDEVFS_DISCONNECT:
            // erase returns how many entries went, so this both detaches the serial driver and
            // tells whether it was bound.
            if (m_serial_driver.erase(interface_number))
                return 0;
            // A claim by a client counts as the usbfs driver, so detaching ends it and its URBs.
            if (m_claimant.count(interface_number)) {
                release_locked(interface_number);
                return 0;
            }
            return -ENODATA;
        case USBDEVFS_CONNECT:
            // The kernel probes the interface again: the serial driver takes
            // it when it is present and nobody holds the interface.
            if (m_options.serial_driver && !m_claimant.count(interface_number))
                m_serial_driver.insert(interface_number);
            return 0;
        default:
            (void)client;
            return -ENOTTY;
    }
}

// Detaches the serial driver and claims in one step under the mutex, so no other client can get in
// between.
long UsbdevfsNode::State::disconnect_claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto request = resolve<usbdevfs_disconnect_claim>(arg);
    if (!request)
        return -EFAULT;
    const auto* fields = reinterpret_cast<const usbdevfs_disconnect_claim*>(request->data);
    const int interface_number = static_cast<int>(fields->interface);
    std::lock_guard lock(m_mutex);
    if (!m_layout.interfaces.count(interface_number))
        return -EINVAL;
    const std::string bound = driver_locked(interface_number);
    // The name may fill the field without a terminating null, so its length is bounded by the
    // field.
    const std::string named(fields->driver, strnlen(fields->driver, sizeof fields->driver));
    const bool only = fields->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER;
    const bool except = fields->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
    // An interface held through usbfs is not detached; claim_locked then decides by its holder.
    if (!bound.empty() && bound != usbfs_driver_name) {
        // With ftdi_sio bound, "if driver usbfs" is refused with -EBUSY, while "except driver
        // usbfs" goes on, detaches it and claims.
        if ((only && bound != named) || (except && bound == named))
            return -EBUSY;
        m_serial_driver.erase(interface_number);
    }
    return claim_locked(client, interface_number);
}

// Changes nothing on the device: it accepts the current configuration, 0 and -1, and refuses other
// values.
long UsbdevfsNode::State::set_configuration(UMockdevIoctlData* arg) {
    const auto value = resolve<int>(arg);
    if (!value)
        return -EFAULT;
    const int configuration = *reinterpret_cast<int*>(value->data);
    const auto config = m_device->config_descriptor();
    // Byte 5 of a configuration descriptor is its configuration value; a set too short to hold it
    // counts as 0.
    const int current = config.size() > 5 ? config[5] : 0;
    std::lock_guard lock(m_mutex);
    if (!m_claimant.empty() || !m_serial_driver.empty())
        return -EBUSY;  // usbdevfs does not touch a device whose interfaces are claimed
    if (configuration != current && configuration != 0 && configuration != -1)
        return -EINVAL;
    return 0;
}

// Takes off the halt so that bulk URBs reach the device again. Like a submit, it claims the
// interface when nobody holds it.
long UsbdevfsNode::State::clear_halt(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto value = resolve<unsigned int>(arg);
    if (!value)
        return -EFAULT;
    const auto endpoint = static_cast<uint8_t>(*reinterpret_cast<unsigned int*>(value->data));
    std::lock_guard lock(m_mutex);
    if (!m_layout.endpoint_interface.count(endpoint))
        return -ENOENT;
    if (const int checked = check_interface_locked(client, endpoint); checked < 0)
        return checked;
    m_halted.erase(endpoint);
    return 0;
}

// Cleans up after a closed file: its claims, its URBs in each stage and its blocked reap. Nothing
// may refer to the client afterwards.
void UsbdevfsNode::State::on_vanished(UMockdevIoctlClient* client) {
    std::lock_guard lock(m_mutex);
    // Collected first, because release_locked erases from the map being walked.
    std::vector<int> held;
    for (const auto& [number, holder] : m_claimant)
        if (holder == client)
            held.push_back(number);
    // Comes before the completed list is dropped, because releasing puts the queued URBs onto that
    // list.
    for (int number : held)
        release_locked(number);
    // Catches what the release did not cover, such as control URBs, which belong to no interface.
    for (auto& [address, endpoint] : m_endpoints) {
        if (endpoint->current && endpoint->current->client == client) {
            endpoint->current->discarded = true;
            // The device may still be writing into this URB, so it lives on without a client, and
            // complete_locked then discards it.
            endpoint->current->client = nullptr;
        }
        auto& queue = endpoint->queue;
        queue.erase(std::remove_if(queue.begin(), queue.end(),
                                   [client](const UrbPtr& urb) { return urb->client == client; }),
                    queue.end());
    }
    const auto done = m_completed.find(client);
    if (done != m_completed.end()) {
        m_completed_count -= done->second.size();
        m_completed.erase(done);
        // Other clients may still have completed URBs, so readiness follows the remaining total.
        set_ready_locked(m_completed_count > 0);
    }
    const auto waiting = m_waiting_reaps.find(client);
    if (waiting != m_waiting_reaps.end()) {
        // The reap is not answered, as nobody is left to receive it; only its reference is given
        // back.
        g_object_unref(waiting->second);
        m_waiting_reaps.erase(waiting);
    }
}

// ------------------------------------------------------------------ node

namespace {

// Plain functions for the C signal interface, which pass the call on to the State given as user
// data.
gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
    return static_cast<UsbdevfsNode::State*>(state)->on_ioctl(client);
}

void client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state) {
    static_cast<UsbdevfsNode::State*>(state)->on_vanished(client);
}

}  // namespace

UsbdevfsNode::UsbdevfsNode(std::shared_ptr<UsbDevice> device, const std::string& fifo,
                           NodeOptions options)
    : m_state(std::make_shared<State>(std::move(device), fifo, options)),
      m_handler(umockdev_ioctl_base_new()) {
    // The signals carry a bare pointer and do not keep the State alive, so the destructor has to
    // disconnect them.
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(handle_ioctl), m_state.get());
    g_signal_connect(m_handler, "client-vanished", G_CALLBACK(client_vanished), m_state.get());
}

UsbdevfsNode::~UsbdevfsNode() {
    // Cut off before the State is destroyed, so a handler that others still hold cannot call into
    // freed memory. The State's own destructor then joins the workers.
    g_signal_handlers_disconnect_by_data(m_handler, m_state.get());
    g_object_unref(m_handler);
}

UMockdevIoctlBase* UsbdevfsNode::handler() const {
    return m_handler;
}

void UsbdevfsNode::disconnect() {
    m_state->disconnect();
}

void UsbdevfsNode::stall(uint8_t endpoint) {
    m_state->stall(endpoint);
}

void UsbdevfsNode::lose_byte(uint8_t endpoint, std::size_t offset) {
    m_state->lose_byte(endpoint, offset);
}

bool UsbdevfsNode::wait_for_transfer(uint8_t endpoint, std::chrono::milliseconds timeout) const {
    return m_state->wait_for_transfer(endpoint, timeout);
}

std::size_t UsbdevfsNode::bytes_lost() const {
    return m_state->bytes_lost();
}

std::string UsbdevfsNode::driver(int interface_number) const {
    return m_state->driver(interface_number);
}

}  // namespace korvan::usb_lab
