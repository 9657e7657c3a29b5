#pragma once
// The FTDI access layer: the only code that calls D2XX. Plain C-callable
// functions that report by integer codes (0 success, -1 D2XX failure or no
// qualifying device, -2 unusable argument; counts for data functions), never
// throw and keep no global state. Which D2XX backend is linked is chosen by the
// executable, never here.
#include <stddef.h>
#include <stdint.h>

#include "d2xx/d2xx.h"

#ifdef __cplusplus
extern "C" {
#endif

// Interface selectors for ftdi_set_interface.
enum ftdi_interface_selector {
    INTERFACE_ANY = 0,
    INTERFACE_A = 1,
    INTERFACE_B = 2,
    INTERFACE_C = 3,
    INTERFACE_D = 4,
};

// Modes for ftdi_set_bitmode (D2XX's values).
enum ftdi_bitmode {
    BITMODE_RESET = 0x00,
    BITMODE_BITBANG = 0x01,
    BITMODE_MPSSE = 0x02,
    BITMODE_SYNCBB = 0x04,
};

// Values for ftdi_set_line_property.
enum ftdi_bits_type { BITS_7 = 7, BITS_8 = 8 };
enum ftdi_stopbits_type { STOP_BIT_1 = 0, STOP_BIT_15 = 1, STOP_BIT_2 = 2 };
enum ftdi_parity_type { NONE = 0, ODD = 1, EVEN = 2, MARK = 3, SPACE = 4 };

// One opened interface, or one enumeration. Owns its snapshot.
struct ftdi_context {
    int32_t device_count;                // entries in the snapshot
    int32_t index;                       // snapshot position opened by index; -1 otherwise
    int32_t interface;                   // interface selector; 0 after ftdi_init
    FT_HANDLE handle;                    // the open device; null until opened, kept after close
    FT_DEVICE_LIST_INFO_NODE* snapshot;  // device_count nodes, or null
};

// An entry of the list built by ftdi_usb_find_all; all entries share one block.
struct ftdi_device_list {
    struct ftdi_device_list* next;
    FT_DEVICE_LIST_INFO_NODE* dev;  // points into the snapshot of the context that built it
};

struct ftdi_context* ftdi_new(void);
void ftdi_free(struct ftdi_context* ftdi);
int ftdi_init(struct ftdi_context* ftdi);
int ftdi_set_interface(struct ftdi_context* ftdi, int interface_selector);

int ftdi_usb_open_desc_index(struct ftdi_context* ftdi, int vendor, int product,
                             const char* description, const char* serial, unsigned int index);
int ftdi_usb_open_location(struct ftdi_context* ftdi, int vendor, int product,
                           const char* location);
int ftdi_usb_find_all(struct ftdi_context* ftdi, struct ftdi_device_list** devlist, int vendor,
                      int product);
void ftdi_list_free(struct ftdi_device_list** devlist);
int ftdi_usb_close(struct ftdi_context* ftdi);
int ftdi_usb_reset(struct ftdi_context* ftdi);
const char* ftdi_get_error_string(struct ftdi_context* ftdi);

int ftdi_tcioflush(struct ftdi_context* ftdi);
int ftdi_set_bitmode(struct ftdi_context* ftdi, unsigned char bitmask, unsigned char mode);
int ftdi_set_latency_timer(struct ftdi_context* ftdi, unsigned char latency);
int ftdi_get_latency_timer(struct ftdi_context* ftdi, unsigned char* latency);
int ftdi_set_baudrate(struct ftdi_context* ftdi, int baudrate);
int ftdi_read_data(struct ftdi_context* ftdi, unsigned char* buf, int size);
// The size of each USB IN request (a multiple of 64 up to 65536, status bytes
// included); data waiting in the driver is lost.
int ftdi_read_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize);
int ftdi_read_data_with_timeout(struct ftdi_context* ftdi, unsigned char* buf, int size,
                                int timeout_ms);
int ftdi_write_data(struct ftdi_context* ftdi, const unsigned char* buf, int size);
int ftdi_disable_bitbang(struct ftdi_context* ftdi);
int ftdi_set_line_property(struct ftdi_context* ftdi, int bits, int stop_bits, int parity);
// These two return the D2XX status itself (0 success, positive on failure).
int ftdi_setrts(struct ftdi_context* ftdi, int state);
int ftdi_setdtr(struct ftdi_context* ftdi, int state);

// Writes the location key "loc:XXXXXXXX" of a listed interface into buf.
int ftdi_usb_get_location(const FT_DEVICE_LIST_INFO_NODE* dev, char* buf, size_t size);
// Writes the serial number D2XX lists for the interface into buf (for a
// multi-interface chip the chip's serial and the interface letter); returns
// its length, 0 when it has none.
int ftdi_usb_get_serial(const FT_DEVICE_LIST_INFO_NODE* dev, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
