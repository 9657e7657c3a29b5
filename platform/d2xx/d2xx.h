#pragma once
// The FTDI D2XX calls our FTDI access layer relies on, declared for our own
// backends: "virtual" (in-process chips for tests and the lab) and "usb" (real
// chips through libftdi1). Every call returns an FT_STATUS that is FT_OK (0) on
// success; nothing here throws.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* FT_HANDLE;
typedef uint32_t FT_STATUS;
typedef uint32_t DWORD;
typedef unsigned char UCHAR;

// Status codes.
enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

// Chip type codes as reported in a device-information node.
enum {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,  // FT2232C/D: two interfaces
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,  // two interfaces
    FT_DEVICE_4232H = 7,  // four interfaces
    FT_DEVICE_232H = 8,
};

// Node flags.
enum {
    FT_FLAGS_OPENED = 1,
    FT_FLAGS_HISPEED = 2,
};

// FT_OpenEx: the argument is the location id itself (cast to a pointer).
enum { FT_OPEN_BY_LOCATION = 4 };

// FT_Purge mask.
enum { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };

// FT_SetDataCharacteristics values.
enum { FT_BITS_7 = 7, FT_BITS_8 = 8 };
enum { FT_STOP_BITS_1 = 0, FT_STOP_BITS_2 = 2 };
enum {
    FT_PARITY_NONE = 0,
    FT_PARITY_ODD = 1,
    FT_PARITY_EVEN = 2,
    FT_PARITY_MARK = 3,
    FT_PARITY_SPACE = 4,
};

// FT_SetBitMode modes.
enum {
    FT_BITMODE_RESET = 0x00,
    FT_BITMODE_ASYNC_BITBANG = 0x01,
    FT_BITMODE_MPSSE = 0x02,
    FT_BITMODE_SYNC_BITBANG = 0x04,
};

// One entry of the device list, one per interface (104 bytes on LP64).
typedef struct FT_DEVICE_LIST_INFO_NODE {
    DWORD Flags;
    DWORD Type;
    DWORD ID;     // vendor id << 16 | product id
    DWORD LocId;  // stable per USB port, distinct per interface
    char SerialNumber[16];
    char Description[64];  // NUL-terminated; multi-interface chips end in the interface letter
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

// Takes a fresh enumeration of the attached interfaces and stores their number.
// The enumeration is kept per calling thread; FT_GetDeviceInfoList and FT_Open
// on the same thread refer to it.
FT_STATUS FT_CreateDeviceInfoList(DWORD* count);
// Copies the last enumeration into `nodes`. When *count is non-zero on entry it
// is the capacity of `nodes`; on return it holds the number of nodes copied.
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
// Opens the interface at `index` of the last enumeration.
FT_STATUS FT_Open(int index, FT_HANDLE* handle);
// Opens by location id (flags FT_OPEN_BY_LOCATION); independent of any enumeration.
FT_STATUS FT_OpenEx(void* arg, DWORD flags, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);
FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask);
FT_STATUS FT_SetBitMode(FT_HANDLE handle, UCHAR direction_mask, UCHAR mode);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* milliseconds);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits,
                                    UCHAR parity);
// Read and write timeouts in milliseconds; a read timeout of 0 means wait for
// every requested byte.
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_timeout, DWORD write_timeout);
// The size of each USB IN request: a multiple of 64 from 64 to 65536 bytes
// (status bytes included). Whatever the driver held when it changes is lost.
// The OUT size is not used.
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_transfer_size, DWORD out_transfer_size);
// Number of received bytes waiting to be read.
FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* rx_bytes);
// Reads `size` bytes, or fewer when the read timeout passes first (still FT_OK).
FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read);
FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written);
FT_STATUS FT_SetRts(FT_HANDLE handle);
FT_STATUS FT_ClrRts(FT_HANDLE handle);
FT_STATUS FT_SetDtr(FT_HANDLE handle);
FT_STATUS FT_ClrDtr(FT_HANDLE handle);

// Backends with diagnostics of their own (the usb backend: why a chip cannot
// be opened or is skipped) hand each line to this handler as well as printing
// it. Optional: a backend without such diagnostics does not define it, so
// callers look it up at run time (src/ftdi/backend_reports.cpp).
typedef void (*FT_REPORT_HANDLER)(const char* line);
void FT_SetReportHandler(FT_REPORT_HANDLER handler);

// Why the calling thread's last FT_Open or FT_OpenEx failed, where the
// backend can tell: the status codes do not (FT_DEVICE_NOT_OPENED stands for
// a busy interface and a device node the user may not open alike). Optional
// like FT_SetReportHandler: FTDI's own library has no such call, so callers
// look it up at run time (src/ftdi/access_fault.cpp).
enum {
    FT_OPEN_FAULT_NONE = 0,       // opened, or the backend knows no more than the status
    FT_OPEN_FAULT_GONE = 1,       // the device is no longer attached
    FT_OPEN_FAULT_BUSY = 2,       // another handle or program holds the interface
    FT_OPEN_FAULT_NO_ACCESS = 3,  // the user may not open the device node
};
DWORD FT_GetLastOpenFault(void);

#ifdef __cplusplus
}
#endif
