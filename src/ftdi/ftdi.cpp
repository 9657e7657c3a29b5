/*
 * Maps a small C interface for FTDI chips onto D2XX calls, with a ftdi_context carrying the state
 * between them. ftdi_init takes a snapshot of the device list; ftdi_usb_find_all and
 * ftdi_usb_open_desc_index filter that snapshot by vendor, product and interface selector, while
 * ftdi_usb_open_location goes to D2XX directly. A successful open leaves the handle in the
 * context, where the transfer and line functions pick it up. The order is therefore ftdi_new,
 * ftdi_init, ftdi_set_interface if wanted, then an open.
 */
#include "ftdi/ftdi.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d2xx/calls.h"

namespace {

// For these types interface_matches reads the interface letter from the end of the description.
bool multi_interface(DWORD type) {
    return type == FT_DEVICE_2232C || type == FT_DEVICE_2232H || type == FT_DEVICE_4232H;
}

// The character before the terminating NUL; 0 for an empty description.
char last_char(const FT_DEVICE_LIST_INFO_NODE& node) {
    // The length is bounded by the field, so a description that fills it without a NUL is not read
    // past its end.
    const std::size_t n = strnlen(node.Description, sizeof node.Description);
    return n == 0 ? '\0' : node.Description[n - 1];
}

// A chip with a single interface answers to selector A whatever its description ends in, and never
// to B, C or D. C and D also require the four-interface type.
bool interface_matches(const FT_DEVICE_LIST_INFO_NODE& node, int selector) {
    const bool multi = multi_interface(node.Type);
    const char last = last_char(node);
    switch (selector) {
        case INTERFACE_ANY:
            return true;
        case INTERFACE_A:
            return !multi || last == 'A';
        case INTERFACE_B:
            return multi && last == 'B';
        case INTERFACE_C:
            return node.Type == FT_DEVICE_4232H && last == 'C';
        case INTERFACE_D:
            return node.Type == FT_DEVICE_4232H && last == 'D';
        default:
            return false;
    }
}

bool qualifies(const FT_DEVICE_LIST_INFO_NODE& node, int selector, int vendor, int product) {
    // D2XX packs both ids into one word, vendor in the upper half: 0x0403 and 0x6010 give
    // 0x04036010.
    const DWORD key = (static_cast<DWORD>(vendor) << 16) | (static_cast<DWORD>(product) & 0xFFFF);
    return node.ID == key && interface_matches(node, selector);
}

int status_code(FT_STATUS status) {
    return status == FT_OK ? 0 : -1;
}

}  // namespace

extern "C" {

struct ftdi_context* ftdi_new(void) {
    // Zeroed, though only ftdi_init makes it valid.
    return static_cast<ftdi_context*>(std::calloc(1, sizeof(ftdi_context)));
}

// Frees memory only and does not close the handle, so ftdi_usb_close comes first. Lists from
// ftdi_usb_find_all point into the snapshot and must not be followed afterwards.
void ftdi_free(struct ftdi_context* ftdi) {
    if (!ftdi)
        return;
    std::free(ftdi->snapshot);
    std::free(ftdi);
}

// Meant for a context that owns nothing yet, since the handle and snapshot pointers are
// overwritten. Each failure after the null check leaves the snapshot null, which the search
// functions treat as no devices. The selector is reset too, so ftdi_set_interface has to come
// later.
int ftdi_init(struct ftdi_context* ftdi) {
    if (!ftdi)
        return -2;
    ftdi->index = -1;
    ftdi->interface = INTERFACE_ANY;
    ftdi->handle = nullptr;
    ftdi->snapshot = nullptr;
    DWORD count = 0;
    if (d2xx::calls().CreateDeviceInfoList(&count) != FT_OK)
        return -1;
    ftdi->device_count = static_cast<int32_t>(count);
    if (ftdi->device_count > 0) {
        auto* nodes = static_cast<FT_DEVICE_LIST_INFO_NODE*>(
            std::calloc(static_cast<std::size_t>(count), sizeof(FT_DEVICE_LIST_INFO_NODE)));
        if (!nodes) {
            ftdi->device_count = 0;
            return -1;
        }
        // Nodes this call does not fill stay zero from calloc; their ID of 0 matches no vendor and
        // product pair except 0 and 0.
        DWORD filled = count;
        (void)d2xx::calls().GetDeviceInfoList(nodes, &filled);
        ftdi->snapshot = nodes;
    }
    return 0;
}

int ftdi_set_interface(struct ftdi_context* ftdi, int interface_selector) {
    if (!ftdi)
        return -2;
    ftdi->interface = interface_selector;
    return 0;
}

// The index counts qualifying nodes, not snapshot positions: if positions 0 and 2 qualify, index 1
// opens position 2. Changing the selector therefore changes what an index means.
int ftdi_usb_open_desc_index(struct ftdi_context* ftdi, int vendor, int product,
                             const char* description, const char* serial, unsigned int index) {
    if (!ftdi)
        return -2;
    if (description || serial) {
        std::fputs("ftdi_usb_open_desc_index() by 'description' or 'serial' not implemented.\n",
                   stderr);
        return -2;
    }
    if (ftdi->device_count <= 0 || !ftdi->snapshot)
        return -1;
    unsigned int remaining = index;
    for (int32_t position = 0; position < ftdi->device_count; ++position) {
        if (!qualifies(ftdi->snapshot[position], ftdi->interface, vendor, product))
            continue;
        if (remaining == 0) {
            // Set before the open is tried, so it names the chosen position even when the open
            // fails.
            ftdi->index = position;
            return status_code(d2xx::calls().Open(position, &ftdi->handle));
        }
        --remaining;
    }
    return -1;
}

// The location alone decides; neither the snapshot nor the selector is consulted, and the
// context's index stays as it was.
int ftdi_usb_open_location(struct ftdi_context* ftdi, int vendor, int product,
                           const char* location) {
    (void)vendor;
    (void)product;
    if (!ftdi || !location)
        return -2;
    // "loc:" followed by one hexadecimal number.
    if (std::strncmp(location, "loc:", 4) != 0)
        return -2;
    const char* digits = location + 4;
    // strtoull would skip spaces and take a sign, so the first character must already be a digit.
    if (!std::isxdigit(static_cast<unsigned char>(*digits)))
        return -2;
    errno = 0;
    const unsigned long long id = std::strtoull(digits, nullptr, 16);
    if (errno == ERANGE)
        return -2;
    if (id > 0xFFFFFFFFull)
        return -1;  // a number, but no location id can be that large
    // With FT_OPEN_BY_LOCATION the pointer argument carries the id itself, not the address of one.
    const uintptr_t arg = static_cast<uint32_t>(id);
    return status_code(
        d2xx::calls().OpenEx(reinterpret_cast<void*>(arg), FT_OPEN_BY_LOCATION, &ftdi->handle));
}

int ftdi_usb_find_all(struct ftdi_context* ftdi, struct ftdi_device_list** devlist, int vendor,
                      int product) {
    if (!ftdi)
        return -1;
    if (!devlist)
        return -2;
    *devlist = nullptr;
    if (ftdi->device_count <= 0 || !ftdi->snapshot)
        return 0;
    // One block sized for the case that every node qualifies, so entries never move and
    // ftdi_list_free needs a single free.
    auto* block = static_cast<ftdi_device_list*>(
        std::calloc(static_cast<std::size_t>(ftdi->device_count), sizeof(ftdi_device_list)));
    if (!block)
        return -1;
    int found = 0;
    ftdi_device_list* previous = nullptr;
    for (int32_t position = 0; position < ftdi->device_count; ++position) {
        if (!qualifies(ftdi->snapshot[position], ftdi->interface, vendor, product))
            continue;
        ftdi_device_list* entry = &block[found++];
        entry->dev = &ftdi->snapshot[position];
        entry->next = nullptr;
        // Entries are filled from the front and linked in snapshot order: if positions 0 and 3
        // qualify, block[0] links to block[1] and the result is 2.
        if (previous)
            previous->next = entry;
        previous = entry;
    }
    if (found == 0) {
        // The caller gets a null list together with the count 0, so the block has to be released
        // here.
        std::free(block);
        return 0;
    }
    *devlist = block;
    return found;
}

// Clears the caller's pointer, so a second call frees null and does nothing. The nodes behind dev
// belong to the context and stay.
void ftdi_list_free(struct ftdi_device_list** devlist) {
    if (!devlist)
        return;
    // The head is the start of the one block all entries live in.
    std::free(*devlist);
    *devlist = nullptr;
}

int ftdi_usb_close(struct ftdi_context* ftdi) {
    if (!ftdi)
        return -2;
    return status_code(d2xx::calls().Close(ftdi->handle));
}

int ftdi_usb_reset(struct ftdi_context* ftdi) {
    if (!ftdi)
        return -2;
    return status_code(d2xx::calls().ResetDevice(ftdi->handle));
}

const char* ftdi_get_error_string(struct ftdi_context* ftdi) {
    (void)ftdi;
    return "ftdi_get_error_string(): unimplemented";
}

int ftdi_tcioflush(struct ftdi_context* ftdi) {
    if (!ftdi)
        return -2;
    return status_code(d2xx::calls().Purge(ftdi->handle, FT_PURGE_RX | FT_PURGE_TX));
}

int ftdi_set_bitmode(struct ftdi_context* ftdi, unsigned char bitmask, unsigned char mode) {
    if (!ftdi)
        return -2;
    return status_code(d2xx::calls().SetBitMode(ftdi->handle, bitmask, mode));
}

int ftdi_set_latency_timer(struct ftdi_context* ftdi, unsigned char latency) {
    if (!ftdi)
        return -2;
    return status_code(d2xx::calls().SetLatencyTimer(ftdi->handle, latency));
}

int ftdi_read_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize) {
    if (!ftdi)
        return -2;
    return status_code(d2xx::calls().SetUSBParameters(ftdi->handle, chunksize, 0));
}

int ftdi_get_latency_timer(struct ftdi_context* ftdi, unsigned char* latency) {
    if (!ftdi || !latency)
        return -2;
    return status_code(d2xx::calls().GetLatencyTimer(ftdi->handle, latency));
}

int ftdi_set_baudrate(struct ftdi_context* ftdi, int baudrate) {
    // The sign is checked before the cast, which would turn -1 into 4294967295 baud.
    if (!ftdi || baudrate <= 0)
        return -2;
    return status_code(d2xx::calls().SetBaudRate(ftdi->handle, static_cast<DWORD>(baudrate)));
}

// Does not wait for data: the request is cut to what the driver already holds. With size 64 and 10
// bytes waiting it reads 10, and with none waiting it returns 0 without a read.
int ftdi_read_data(struct ftdi_context* ftdi, unsigned char* buf, int size) {
    if (!ftdi || !buf || size < 0)
        return -2;
    DWORD waiting = 0;
    if (d2xx::calls().GetQueueStatus(ftdi->handle, &waiting) != FT_OK)
        return -1;
    DWORD want = static_cast<DWORD>(size);
    if (want > waiting)
        want = waiting;
    if (want == 0)
        return 0;
    DWORD got = 0;
    if (d2xx::calls().Read(ftdi->handle, buf, want, &got) != FT_OK)
        return -1;
    return static_cast<int>(got);
}

// Waits up to timeout_ms for size bytes and returns the number that came, which may be smaller. A
// timeout of 0 is D2XX's setting for no limit, so it waits until all bytes are there.
int ftdi_read_data_with_timeout(struct ftdi_context* ftdi, unsigned char* buf, int size,
                                int timeout_ms) {
    if (!ftdi || !buf || size < 0 || timeout_ms < 0)
        return -2;
    if (d2xx::calls().SetTimeouts(ftdi->handle, static_cast<DWORD>(timeout_ms), 0) != FT_OK)
        return -1;
    DWORD got = 0;
    const FT_STATUS status = d2xx::calls().Read(ftdi->handle, buf, static_cast<DWORD>(size), &got);
    // Back to "wait for everything" whatever the read gave.
    const FT_STATUS reset = d2xx::calls().SetTimeouts(ftdi->handle, 0, 0);
    // A failed reset is reported even if bytes reached buf, because later reads would keep the
    // wrong timeout.
    if (status != FT_OK || reset != FT_OK)
        return -1;
    return static_cast<int>(got);
}

int ftdi_write_data(struct ftdi_context* ftdi, const unsigned char* buf, int size) {
    if (!ftdi || !buf || size < 0)
        return -2;
    DWORD written = 0;
    if (d2xx::calls().Write(ftdi->handle, buf, static_cast<DWORD>(size), &written) != FT_OK)
        return -1;
    // The count may be below size, so callers compare it with what they asked for.
    return static_cast<int>(written);
}

int ftdi_disable_bitbang(struct ftdi_context* ftdi) {
    (void)ftdi;
    return 0;
}

int ftdi_set_line_property(struct ftdi_context* ftdi, int bits, int stop_bits, int parity) {
    if (!ftdi)
        return -2;
    // Values outside the known ones fall back instead of failing: bits other than 7 mean 8, stop
    // bits other than 2 mean one, and a parity outside 0 to 4 means none.
    const UCHAR d2xx_bits = bits == 7 ? FT_BITS_7 : FT_BITS_8;
    const UCHAR d2xx_stop = stop_bits == 2 ? FT_STOP_BITS_2 : FT_STOP_BITS_1;
    const UCHAR d2xx_parity =
        (parity >= 0 && parity <= 4) ? static_cast<UCHAR>(parity) : UCHAR{FT_PARITY_NONE};
    return status_code(
        d2xx::calls().SetDataCharacteristics(ftdi->handle, d2xx_bits, d2xx_stop, d2xx_parity));
}

// Unlike its neighbours it passes the D2XX status through, so failure is a positive number and a
// test for negative results would miss it.
int ftdi_setrts(struct ftdi_context* ftdi, int state) {
    if (!ftdi)
        return FT_INVALID_PARAMETER;
    return static_cast<int>(state ? d2xx::calls().SetRts(ftdi->handle)
                                  : d2xx::calls().ClrRts(ftdi->handle));
}

int ftdi_setdtr(struct ftdi_context* ftdi, int state) {
    if (!ftdi)
        return FT_INVALID_PARAMETER;
    return static_cast<int>(state ? d2xx::calls().SetDtr(ftdi->handle)
                                  : d2xx::calls().ClrDtr(ftdi->handle));
}

int ftdi_usb_get_location(const FT_DEVICE_LIST_INFO_NODE* dev, char* buf, size_t size) {
    if (!dev || !buf || size == 0)
        return -1;
    buf[0] = '\0';
    // Padded to eight digits, the form ftdi_usb_open_location reads back: 0x231 becomes
    // "loc:00000231", 12 characters, so buf needs 13 bytes. A smaller one gets a cut key and the
    // result -2.
    const int n = std::snprintf(buf, size, "loc:%08lX", static_cast<unsigned long>(dev->LocId));
    if (n < 0)
        return -2;
    return static_cast<std::size_t>(n) < size ? n : -2;
}

int ftdi_usb_get_serial(const FT_DEVICE_LIST_INFO_NODE* dev, char* buf, size_t size) {
    if (!dev || !buf || size == 0)
        return -1;
    // The node's field need not end in a NUL when it is full.
    const std::size_t length = strnlen(dev->SerialNumber, sizeof dev->SerialNumber);
    // Equality is refused too, as the NUL needs a byte: a serial of 8 characters takes a buffer of
    // 9. On refusal buf is left untouched.
    if (length >= size)
        return -2;
    std::memcpy(buf, dev->SerialNumber, length);
    buf[length] = '\0';
    return static_cast<int>(length);
}

}  // extern "C"
