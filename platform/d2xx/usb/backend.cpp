// The usb backend's FT_ functions over the driver seam (driver.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "d2xx/d2xx.h"
#include "d2xx/handle_table.h"
#include "d2xx/usb/driver.h"

// The module keeps everything hidden except these entry points.
#define KORVAN_D2XX_EXPORT __attribute__((visibility("default")))

namespace d2xx_usb {
namespace {

using Clock = std::chrono::steady_clock;

// Guards the pointer only: driver() hands out a reference that is used after the lock is released,
// so the driver must not be replaced while a listing or an open is running.
std::mutex g_driver_mutex;
std::unique_ptr<Driver> g_driver;
// Atomic because one thread may set the handler while another is reporting; no lock is taken for
// either.
std::atomic<FT_REPORT_HANDLER> g_report_handler{nullptr};

// State of one open interface. Calls on the same handle run one at a time under its mutex, while
// calls on different handles do not wait for each other here.
struct Handle {
    std::mutex mutex;
    std::unique_ptr<Port> port;
    // Oldest byte first. FT_GetQueueStatus fills it as well as FT_Read, so bytes that were only
    // counted are still there for the next read.
    std::deque<uint8_t> rx;  // bytes fetched from the chip, not yet read
    // 0 lets FT_Read wait without limit. The write timeout below works differently: the port
    // applies it, and there 0 selects the port's default.
    DWORD read_timeout_ms = 0;
    DWORD write_timeout_ms = 0;
};

// Built at the first call, which C++ makes thread-safe for a local static.
d2xx::HandleTable<Handle>& handles() {
    static d2xx::HandleTable<Handle> table;
    return table;
}

// Returns shared ownership, so the Handle and its mutex stay in memory for the length of a call
// even if the table drops the handle meanwhile.
std::shared_ptr<Handle> lookup(FT_HANDLE handle) {
    return handles().find(handle);
}

// Per thread, like the virtual backend: FT_Open's index refers to the list
// this thread made last.
struct Enumeration {
    // NodeEntry::device is an index into this vector, so both vectors must come from the same
    // listing and be replaced together.
    std::vector<UsbDeviceInfo> devices;
    std::vector<NodeEntry> nodes;
};
thread_local Enumeration t_enumeration;

// Why this thread's last open failed (FT_GetLastOpenFault).
thread_local DWORD t_open_fault = FT_OPEN_FAULT_NONE;

// Shared end of FT_Open and FT_OpenEx. `*out` is written only on success, after the handle is in
// the table.
FT_STATUS open_entry(const UsbDeviceInfo& device, unsigned interface_index, FT_HANDLE* out) {
    t_open_fault = FT_OPEN_FAULT_NONE;  // the driver notes why it cannot open
    auto port = driver().open(device, interface_index);
    if (!port)
        return FT_DEVICE_NOT_OPENED;
    auto handle = std::make_shared<Handle>();
    handle->port = std::move(port);
    *out = handles().add(std::move(handle));
    return FT_OK;
}

// Zero and positive results, such as byte counts, are both success.
FT_STATUS status(int libftdi_result) {
    return libftdi_result < 0 ? FT_IO_ERROR : FT_OK;
}

// Moves up to `wanted` bytes the chip has sent into the handle's buffer;
// false on a USB error. Asking for more than is on its way would cost a wait
// for the chip's latency timer (driver.h).
bool fetch(Handle& handle, std::size_t wanted) {
    // Caps one call at 4096 bytes however many are wanted; FT_Read loops for the rest. The lower
    // bound of 1 keeps a request for nothing from becoming a read of size 0.
    uint8_t chunk[4096];
    const int n = handle.port->read(
        chunk, static_cast<int>(std::clamp<std::size_t>(wanted, 1, sizeof chunk)));
    if (n < 0)
        return false;
    handle.rx.insert(handle.rx.end(), chunk, chunk + n);
    return true;
}

}  // namespace

// Creation happens under the lock, so two threads making the first call end up with the same
// driver.
Driver& driver() {
    std::lock_guard lock(g_driver_mutex);
    if (!g_driver)
        g_driver = make_default_driver();
    return *g_driver;
}

// The previous driver is destroyed by the assignment. Installing null makes the next driver() call
// build the default one.
void install_driver(std::unique_ptr<Driver> replacement) {
    std::lock_guard lock(g_driver_mutex);
    g_driver = std::move(replacement);
}

FT_REPORT_HANDLER report_handler() {
    return g_report_handler;
}

void note_open_fault(DWORD fault) {
    t_open_fault = fault;
}

}  // namespace d2xx_usb

using d2xx_usb::Handle;
using d2xx_usb::lookup;

extern "C" {

KORVAN_D2XX_EXPORT void FT_SetReportHandler(FT_REPORT_HANDLER handler) {
    d2xx_usb::g_report_handler = handler;
}

// Counts interfaces rather than chips: a single two-interface chip gives 2. The new list is
// completed in a local before it replaces this thread's old one, so devices and nodes never mix
// two listings.
KORVAN_D2XX_EXPORT FT_STATUS FT_CreateDeviceInfoList(DWORD* count) {
    if (!count)
        return FT_INVALID_PARAMETER;
    d2xx_usb::Enumeration e;
    e.devices = d2xx_usb::driver().list();
    e.nodes = d2xx_usb::build_nodes(e.devices);
    d2xx_usb::t_enumeration = std::move(e);
    *count = static_cast<DWORD>(d2xx_usb::t_enumeration.nodes.size());
    return FT_OK;
}

// `*count` is the array's capacity on entry and the number copied on return. With 4 nodes, a
// capacity of 2 copies 2, and 8 copies 4. 0 means no limit, so the array must then hold the whole
// list.
KORVAN_D2XX_EXPORT FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
    if (!nodes || !count)
        return FT_INVALID_PARAMETER;
    const auto& list = d2xx_usb::t_enumeration.nodes;
    std::size_t n = list.size();
    if (*count != 0 && *count < n)
        n = *count;
    for (std::size_t i = 0; i < n; ++i)
        nodes[i] = list[i].node;
    *count = static_cast<DWORD>(n);
    return FT_OK;
}

// Needs an earlier FT_CreateDeviceInfoList on the same thread; before that the list is empty and
// no index is found.
KORVAN_D2XX_EXPORT FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    const auto& e = d2xx_usb::t_enumeration;
    if (index < 0 || static_cast<std::size_t>(index) >= e.nodes.size()) {
        // Drops the reason left by an earlier open, which FT_GetLastOpenFault would otherwise
        // still return.
        d2xx_usb::note_open_fault(FT_OPEN_FAULT_NONE);
        return FT_DEVICE_NOT_FOUND;
    }
    const auto& entry = e.nodes[static_cast<std::size_t>(index)];
    return d2xx_usb::open_entry(e.devices[entry.device], entry.interface_index, handle);
}

KORVAN_D2XX_EXPORT FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    if (flags != FT_OPEN_BY_LOCATION)
        return FT_NOT_SUPPORTED;
    // The location number travels in the pointer value itself; nothing is dereferenced.
    const auto location = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    // A fresh look at the bus, independent of any enumeration.
    const auto devices = d2xx_usb::driver().list();
    for (const auto& entry : d2xx_usb::build_nodes(devices))
        if (entry.node.LocId == location)
            return d2xx_usb::open_entry(devices[entry.device], entry.interface_index, handle);
    // A location that no present node has is reported as gone, unlike a bad index in FT_Open,
    // which leaves no fault.
    d2xx_usb::note_open_fault(FT_OPEN_FAULT_GONE);
    return FT_DEVICE_NOT_FOUND;
}

// Calls refused for their parameters or flags do not touch the fault, so it still describes the
// open before them.
KORVAN_D2XX_EXPORT DWORD FT_GetLastOpenFault(void) {
    return d2xx_usb::t_open_fault;
}

// Leaving the table comes first, so later lookups of this handle fail and a second close returns
// FT_INVALID_HANDLE.
KORVAN_D2XX_EXPORT FT_STATUS FT_Close(FT_HANDLE handle) {
    // Declared before the lock so that the mutex is unlocked before the Handle containing it can
    // be destroyed.
    const std::shared_ptr<Handle> h = d2xx_usb::handles().remove(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    std::lock_guard lock(h->mutex);
    h->port.reset();  // closes the USB interface
    return FT_OK;
}

// Declares `h` and `lock_` in the calling function, so it stands once, at the top of the body, and
// holds the lock until return. `h` comes first so that it outlives the lock. A bad handle is
// reported ahead of any bad parameter.
#define KORVAN_WITH_HANDLE(handle) \
    auto h = lookup(handle);       \
    if (!h)                        \
        return FT_INVALID_HANDLE;  \
    std::lock_guard lock_(h->mutex);

KORVAN_D2XX_EXPORT FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    KORVAN_WITH_HANDLE(handle)
    h->rx.clear();
    return d2xx_usb::status(h->port->reset());
}

// Receive data sits in two places, `rx` here and the port below, and both are emptied.
KORVAN_D2XX_EXPORT FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
    KORVAN_WITH_HANDLE(handle)
    const bool rx = (mask & FT_PURGE_RX) != 0;
    const bool tx = (mask & FT_PURGE_TX) != 0;
    if (rx)
        h->rx.clear();
    // Must come before the port call: the libftdi1 port treats "not rx" as a transmit flush, so an
    // empty mask would purge the transmit side.
    if (!rx && !tx)
        return FT_OK;
    return d2xx_usb::status(h->port->purge(rx, tx));
}

// Bytes fetched before the mode change stay readable until FT_Purge or another call clears them.
KORVAN_D2XX_EXPORT FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR direction_mask, UCHAR mode) {
    KORVAN_WITH_HANDLE(handle)
    return d2xx_usb::status(h->port->set_bitmode(direction_mask, mode));
}

KORVAN_D2XX_EXPORT FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
    KORVAN_WITH_HANDLE(handle)
    if (milliseconds == 0)
        return FT_INVALID_PARAMETER;
    return d2xx_usb::status(h->port->set_latency_timer(milliseconds));
}

// Accepts 64 to 65536 in steps of 64: 4096 passes, 100 does not. The OUT size is ignored.
KORVAN_D2XX_EXPORT FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_transfer_size,
                                                 DWORD /*out_transfer_size*/) {
    KORVAN_WITH_HANDLE(handle)
    if (in_transfer_size < 64 || in_transfer_size > 65536 || in_transfer_size % 64 != 0)
        return FT_INVALID_PARAMETER;
    // The port drops what it holds when the size changes. Keeping the older bytes here would join
    // them to later ones across that gap.
    h->rx.clear();
    return d2xx_usb::status(h->port->set_in_transfer_size(in_transfer_size));
}

KORVAN_D2XX_EXPORT FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* milliseconds) {
    KORVAN_WITH_HANDLE(handle)
    if (!milliseconds)
        return FT_INVALID_PARAMETER;
    return d2xx_usb::status(h->port->get_latency_timer(milliseconds));
}

// The upper limit also keeps the cast to int in range. Any failure of the port, a USB error
// included, comes back as FT_INVALID_BAUD_RATE.
KORVAN_D2XX_EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud) {
    KORVAN_WITH_HANDLE(handle)
    if (baud == 0 || baud > 12000000)
        return FT_INVALID_BAUD_RATE;
    // libftdi1 scales the rate for bit-bang modes itself, as D2XX does.
    return h->port->set_baudrate(static_cast<int>(baud)) < 0 ? FT_INVALID_BAUD_RATE : FT_OK;
}

KORVAN_D2XX_EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length,
                                                       UCHAR stop_bits, UCHAR parity) {
    KORVAN_WITH_HANDLE(handle)
    if ((word_length != FT_BITS_7 && word_length != FT_BITS_8) ||
        (stop_bits != FT_STOP_BITS_1 && stop_bits != FT_STOP_BITS_2) || parity > FT_PARITY_SPACE)
        return FT_INVALID_PARAMETER;
    // libftdi1's codes for bits, stop bits and parity are D2XX's.
    return d2xx_usb::status(h->port->set_line_property(word_length, stop_bits, parity));
}

KORVAN_D2XX_EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_timeout,
                                            DWORD write_timeout) {
    KORVAN_WITH_HANDLE(handle)
    h->read_timeout_ms = read_timeout;
    h->write_timeout_ms = write_timeout;
    // Passed on at once because FT_Write has no deadline of its own; the limit applies to each
    // port write.
    h->port->set_write_timeout(write_timeout);
    return FT_OK;
}

// Moves bytes from the port into `rx` and reports its size, so with nothing buffered it can wait
// about one latency period.
KORVAN_D2XX_EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
    KORVAN_WITH_HANDLE(handle)
    if (!rx_bytes)
        return FT_INVALID_PARAMETER;
    // What the driver holds, else what one USB read brings (libftdi1 keeps
    // what it brought beyond the size asked for, so that is taken too).
    if (!d2xx_usb::fetch(*h, static_cast<std::size_t>(std::max(h->port->buffered(), 1))))
        return FT_IO_ERROR;
    // If the port held nothing, the first fetch asked for 1 byte. Should that transfer bring 62,
    // 61 remain in the port; this takes them and the count becomes 62.
    if (h->port->buffered() > 0 &&
        !d2xx_usb::fetch(*h, static_cast<std::size_t>(h->port->buffered())))
        return FT_IO_ERROR;
    *rx_bytes = static_cast<DWORD>(h->rx.size());
    return FT_OK;
}

// A timeout is not an error: it returns FT_OK with fewer bytes, so callers must compare
// `*bytes_read` with `size`. After a USB error the count still covers the bytes already copied.
// The handle stays locked during the wait.
KORVAN_D2XX_EXPORT FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD size,
                                     DWORD* bytes_read) {
    KORVAN_WITH_HANDLE(handle)
    if (!bytes_read || (!buffer && size > 0))
        return FT_INVALID_PARAMETER;
    auto* out = static_cast<uint8_t*>(buffer);
    *bytes_read = 0;
    const bool forever = h->read_timeout_ms == 0;
    // One deadline for the whole call; arriving packets do not extend it.
    const auto deadline = d2xx_usb::Clock::now() + std::chrono::milliseconds(h->read_timeout_ms);
    while (true) {
        // With `size` 10 and 4 bytes held, 4 are copied now and the fetch below asks for the other
        // 6.
        const std::size_t take = std::min<std::size_t>(h->rx.size(), size - *bytes_read);
        std::copy_n(h->rx.begin(), take, out + *bytes_read);
        h->rx.erase(h->rx.begin(), h->rx.begin() + static_cast<std::ptrdiff_t>(take));
        *bytes_read += static_cast<DWORD>(take);
        if (*bytes_read == size)
            return FT_OK;
        // Checked after the copy, so bytes from a fetch that ended past the deadline are still
        // delivered.
        if (!forever && d2xx_usb::Clock::now() >= deadline)
            return FT_OK;
        // The port's read waits for the chip's next packet, which comes at
        // the latency timer at the latest. Only a read that came back empty
        // at once (a chip or driver that does not wait) is followed by a
        // pause, so that waiting never turns into spinning.
        const std::size_t before = h->rx.size();
        // Taken before the fetch so that its own duration counts towards the pause: after a wait
        // of 1 ms or more, the sleep returns at once.
        const auto asked = d2xx_usb::Clock::now();
        if (!d2xx_usb::fetch(*h, size - *bytes_read))
            return FT_IO_ERROR;
        if (h->rx.size() == before)
            std::this_thread::sleep_until(asked + std::chrono::milliseconds(1));
    }
}

// Sends parts of at most 65536 bytes: 150000 goes out as 65536, 65536 and 18928 if the port takes
// each part whole. On failure `*bytes_written` tells how much was accepted.
KORVAN_D2XX_EXPORT FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD size,
                                      DWORD* bytes_written) {
    KORVAN_WITH_HANDLE(handle)
    if (!bytes_written || (!buffer && size > 0))
        return FT_INVALID_PARAMETER;
    const auto* data = static_cast<const uint8_t*>(buffer);
    *bytes_written = 0;
    while (*bytes_written < size) {
        const int n = h->port->write(
            data + *bytes_written, static_cast<int>(std::min<DWORD>(size - *bytes_written, 65536)));
        // 0 counts as failure too, since a port that takes nothing would keep this loop running
        // forever.
        if (n <= 0)
            return FT_IO_ERROR;
        *bytes_written += static_cast<DWORD>(n);
    }
    return FT_OK;
}

KORVAN_D2XX_EXPORT FT_STATUS FT_SetRts(FT_HANDLE handle) {
    KORVAN_WITH_HANDLE(handle)
    return d2xx_usb::status(h->port->set_rts(true));
}

KORVAN_D2XX_EXPORT FT_STATUS FT_ClrRts(FT_HANDLE handle) {
    KORVAN_WITH_HANDLE(handle)
    return d2xx_usb::status(h->port->set_rts(false));
}

KORVAN_D2XX_EXPORT FT_STATUS FT_SetDtr(FT_HANDLE handle) {
    KORVAN_WITH_HANDLE(handle)
    return d2xx_usb::status(h->port->set_dtr(true));
}

KORVAN_D2XX_EXPORT FT_STATUS FT_ClrDtr(FT_HANDLE handle) {
    KORVAN_WITH_HANDLE(handle)
    return d2xx_usb::status(h->port->set_dtr(false));
}

}  // extern "C"
