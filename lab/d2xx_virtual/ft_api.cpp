// The FT_ functions of the virtual backend, over the virtual bus.
#include <algorithm>
#include <cstring>

#include "d2xx/d2xx.h"
#include "d2xx/handle_table.h"
#include "lab/d2xx_virtual/chip_impl.h"

namespace {

using d2xx_virtual::detail::InterfaceImpl;

// Open handles. A handle is an opaque key, so a stale or foreign one is
// recognised and refused instead of dereferenced.
d2xx::HandleTable<InterfaceImpl>& handles() {
    // Built on first use and shared by the whole process, so a handle opened in one thread works
    // in any other.
    static d2xx::HandleTable<InterfaceImpl> table;
    return table;
}

// Null for a handle the table does not know. Otherwise the returned reference keeps the interface
// alive until the calling FT_ function is done, even if another thread closes the handle
// meanwhile.
std::shared_ptr<InterfaceImpl> lookup(FT_HANDLE handle) {
    return handles().find(handle);
}

// The last enumeration of each thread: what FT_GetDeviceInfoList copies and
// what FT_Open's index refers to. Per thread, so concurrent enumerations never
// see each other's list.
struct Enumeration {
    // The two vectors run in parallel: nodes[i] describes interfaces[i], and the index given to
    // FT_Open selects from both. The references are weak so that an old list does not keep the
    // interfaces of a removed chip alive.
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
    std::vector<std::weak_ptr<InterfaceImpl>> interfaces;
};
thread_local Enumeration t_enumeration;

// Cuts the text to fit and always terminates it: with a capacity of 16, a text of 20 characters
// keeps its first 15. The capacity must be at least 1, since `capacity - 1` would wrap around at
// zero.
void copy_text(char* dest, std::size_t capacity, const std::string& text) {
    const std::size_t n = std::min(capacity - 1, text.size());
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// Why this thread's last open failed (FT_GetLastOpenFault).
thread_local DWORD t_open_fault = FT_OPEN_FAULT_NONE;

FT_STATUS open_failed(FT_STATUS status, DWORD fault) {
    t_open_fault = fault;
    return status;
}

// The common end of FT_Open and FT_OpenEx. A handle is issued only once the interface has accepted
// the open, so a failure leaves no table entry and does not touch `*out`. The reason for a failure
// is worked out afterwards from the interface's state, and the first match wins: an unplugged chip
// is reported as gone even if its interface is also held by another handle.
FT_STATUS open_interface(const std::shared_ptr<InterfaceImpl>& iface, FT_HANDLE* out) {
    const FT_STATUS status = iface->open();
    if (status != FT_OK) {
        // As the usb backend tells it: gone, the node not the user's, or
        // held by another handle (one owner at a time, as with a real chip).
        const DWORD fault = !iface->plugged()           ? FT_OPEN_FAULT_GONE
                            : iface->faults().no_access ? FT_OPEN_FAULT_NO_ACCESS
                            : iface->is_open()          ? FT_OPEN_FAULT_BUSY
                                                        : FT_OPEN_FAULT_NONE;
        return open_failed(status, fault);
    }
    *out = handles().add(iface);
    t_open_fault = FT_OPEN_FAULT_NONE;
    return FT_OK;
}

}  // namespace

extern "C" {

// Takes a snapshot of the bus for the calling thread. Indexes follow plug order, then the order of
// interfaces within a chip: a chip with two interfaces followed by one with four gives 0 to 1 and
// 2 to 5.
FT_STATUS FT_CreateDeviceInfoList(DWORD* count) {
    if (!count)
        return FT_INVALID_PARAMETER;
    Enumeration e;
    for (const auto& chip : d2xx_virtual::detail::plugged_chips()) {
        for (const auto& iface : chip->interfaces()) {
            FT_DEVICE_LIST_INFO_NODE node{};
            // The opened flag tells the state at this moment; it is not updated in the stored list
            // when a handle is opened or closed later.
            node.Flags = (iface->is_open() ? FT_FLAGS_OPENED : 0) |
                         (chip->layout().type == d2xx_virtual::ChipType::ft2232h ||
                                  chip->layout().type == d2xx_virtual::ChipType::ft4232h ||
                                  chip->layout().type == d2xx_virtual::ChipType::ft232h
                              ? FT_FLAGS_HISPEED
                              : 0);
            node.Type = static_cast<DWORD>(chip->layout().type);
            node.ID = chip->shared()->id;
            node.LocId = iface->layout().location_id;
            copy_text(node.SerialNumber, sizeof node.SerialNumber, iface->layout().serial);
            copy_text(node.Description, sizeof node.Description, iface->layout().description);
            node.ftHandle = nullptr;
            e.nodes.push_back(node);
            e.interfaces.push_back(iface);
        }
    }
    // Replaced only when the new list is complete, so nodes and interfaces change together and
    // indexes from the previous enumeration are void from here on.
    t_enumeration = std::move(e);
    *count = static_cast<DWORD>(t_enumeration.nodes.size());
    return FT_OK;
}

// On entry a nonzero `*count` is the capacity of `nodes`; zero sets no limit, so the array must
// then have room for the whole list. On return it is the number copied. With six interfaces
// listed, 4 on entry copies four, while 0 or 9 copies six.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
    if (!nodes || !count)
        return FT_INVALID_PARAMETER;
    std::size_t n = t_enumeration.nodes.size();
    if (*count != 0 && *count < n)
        n = *count;
    std::copy_n(t_enumeration.nodes.begin(), n, nodes);
    *count = static_cast<DWORD>(n);
    return FT_OK;
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    // Without an earlier enumeration in this thread the list is empty, so every index is refused
    // here.
    if (index < 0 || static_cast<std::size_t>(index) >= t_enumeration.interfaces.size())
        return open_failed(FT_DEVICE_NOT_FOUND, FT_OPEN_FAULT_NONE);
    // The lock fails once the interface object is gone. The plugged check is still needed, because
    // an open handle or another reference can keep the object alive after its chip was unplugged.
    auto iface = t_enumeration.interfaces[static_cast<std::size_t>(index)].lock();
    if (!iface || !iface->plugged())
        return open_failed(FT_DEVICE_NOT_FOUND, FT_OPEN_FAULT_GONE);
    return open_interface(iface, handle);
}

// Searches the bus as it is now, so it needs no enumeration first and also finds chips plugged in
// since the last one. The first interface with the location wins.
FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    if (flags != FT_OPEN_BY_LOCATION)
        return FT_NOT_SUPPORTED;
    // The location is carried in the pointer argument itself, which is never dereferenced.
    const auto location = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    for (const auto& chip : d2xx_virtual::detail::plugged_chips())
        for (const auto& iface : chip->interfaces())
            if (iface->layout().location_id == location)
                return open_interface(iface, handle);
    return open_failed(FT_DEVICE_NOT_FOUND, FT_OPEN_FAULT_GONE);
}

// Ask in the thread that made the failed open. Reading does not clear the value; the next
// successful open in that thread does.
DWORD FT_GetLastOpenFault(void) {
    return t_open_fault;
}

// The handle leaves the table before the interface is closed, so later calls with it, a second
// close included, get FT_INVALID_HANDLE. Calls already under way hold their own reference.
FT_STATUS FT_Close(FT_HANDLE handle) {
    const std::shared_ptr<InterfaceImpl> iface = handles().remove(handle);
    if (!iface)
        return FT_INVALID_HANDLE;
    return iface->close();
}

// Declares `iface` in the calling function and may return from it, so it must stand as a statement
// of its own, once per function. Used first, it makes a bad handle win over bad arguments: a stale
// handle with a null pointer gives FT_INVALID_HANDLE.
#define KORVAN_WITH_INTERFACE(handle) \
    auto iface = lookup(handle);      \
    if (!iface)                       \
        return FT_INVALID_HANDLE;

FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->reset_device();
}

FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->purge(mask);
}

FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR direction_mask, UCHAR mode) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_bit_mode(direction_mask, mode);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_latency(milliseconds);
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* milliseconds) {
    KORVAN_WITH_INTERFACE(handle)
    if (!milliseconds)
        return FT_INVALID_PARAMETER;
    return iface->get_latency(milliseconds);
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_baud(baud);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                    UCHAR parity) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_data_characteristics(word_length, stop_bits, parity);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_timeout, DWORD write_timeout) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_timeouts(read_timeout, write_timeout);
}

// The unnamed last parameter is accepted and ignored; only the IN transfer size reaches the
// interface.
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_transfer_size, DWORD) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_in_transfer_size(in_transfer_size);
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes) {
    KORVAN_WITH_INTERFACE(handle)
    if (!rx_bytes)
        return FT_INVALID_PARAMETER;
    return iface->queue_status(rx_bytes);
}

// A null buffer is accepted for a size of zero, but `bytes_read` is required even then.
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read) {
    KORVAN_WITH_INTERFACE(handle)
    if (!bytes_read || (!buffer && size > 0))
        return FT_INVALID_PARAMETER;
    return iface->read(static_cast<uint8_t*>(buffer), size, bytes_read);
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written) {
    KORVAN_WITH_INTERFACE(handle)
    if (!bytes_written || (!buffer && size > 0))
        return FT_INVALID_PARAMETER;
    return iface->write(static_cast<const uint8_t*>(buffer), size, bytes_written);
}

// In set_modem the first argument picks the line, true for RTS and false for DTR, and the second
// is its new state.
FT_STATUS FT_SetRts(FT_HANDLE handle) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_modem(true, true);
}

FT_STATUS FT_ClrRts(FT_HANDLE handle) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_modem(true, false);
}

FT_STATUS FT_SetDtr(FT_HANDLE handle) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_modem(false, true);
}

FT_STATUS FT_ClrDtr(FT_HANDLE handle) {
    KORVAN_WITH_INTERFACE(handle)
    return iface->set_modem(false, false);
}

}  // extern "C"
