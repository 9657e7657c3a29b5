#pragma once
// The D2XX calls of the FTDI access layer as one table. By default it holds
// the linked backend's FT_ functions; a layer may stand in front of them for
// a while (the session recorder, which passes every call on and writes it
// down; the lab's replaying backend, which answers from a recording). The
// access layer calls through `d2xx::calls()` and so never knows which.
#include "d2xx/d2xx.h"

namespace d2xx {

struct Calls {
    FT_STATUS (*CreateDeviceInfoList)(DWORD* count);
    FT_STATUS (*GetDeviceInfoList)(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
    FT_STATUS (*Open)(int index, FT_HANDLE* handle);
    FT_STATUS (*OpenEx)(void* arg, DWORD flags, FT_HANDLE* handle);
    FT_STATUS (*Close)(FT_HANDLE handle);
    FT_STATUS (*ResetDevice)(FT_HANDLE handle);
    FT_STATUS (*Purge)(FT_HANDLE handle, DWORD mask);
    FT_STATUS (*SetBitMode)(FT_HANDLE handle, UCHAR direction_mask, UCHAR mode);
    FT_STATUS (*SetLatencyTimer)(FT_HANDLE handle, UCHAR milliseconds);
    FT_STATUS (*GetLatencyTimer)(FT_HANDLE handle, UCHAR* milliseconds);
    FT_STATUS (*SetBaudRate)(FT_HANDLE handle, DWORD baud);
    FT_STATUS (*SetDataCharacteristics)
    (FT_HANDLE handle, UCHAR word_length, UCHAR stop_bits, UCHAR parity);
    FT_STATUS (*SetTimeouts)(FT_HANDLE handle, DWORD read_timeout, DWORD write_timeout);
    FT_STATUS (*SetUSBParameters)(FT_HANDLE handle, DWORD in_size, DWORD out_size);
    FT_STATUS (*GetQueueStatus)(FT_HANDLE handle, DWORD* rx_bytes);
    FT_STATUS (*Read)(FT_HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read);
    FT_STATUS (*Write)(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written);
    FT_STATUS (*SetRts)(FT_HANDLE handle);
    FT_STATUS (*ClrRts)(FT_HANDLE handle);
    FT_STATUS (*SetDtr)(FT_HANDLE handle);
    FT_STATUS (*ClrDtr)(FT_HANDLE handle);
    // Null where the backend has no such call (FTDI's own library).
    DWORD (*GetLastOpenFault)(void);
};

// The linked backend's functions.
const Calls& linked_calls();
// What the access layer calls now.
const Calls& calls();

// Puts `calls` in front of the access layer for the life of the object (one
// at a time; the table must outlive it).
class CallsInFront {
public:
    explicit CallsInFront(const Calls& calls);
    ~CallsInFront();
    CallsInFront(const CallsInFront&) = delete;
    CallsInFront& operator=(const CallsInFront&) = delete;

private:
    const Calls* m_before;
};

}  // namespace d2xx
