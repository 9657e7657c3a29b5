#include "d2xx/calls.h"

#include <dlfcn.h>

#include <atomic>

#if defined(__ELF__)
// Weak: null where the linked backend has no such call (FTDI's own library).
extern "C" DWORD FT_GetLastOpenFault(void) __attribute__((weak));
#endif

namespace d2xx {

namespace {

DWORD (*last_open_fault_call())(void) {
#if defined(__ELF__)
    // Also finds the call in a backend linked statically, which dlsym would not.
    return &FT_GetLastOpenFault;
#else
    return reinterpret_cast<DWORD (*)(void)>(dlsym(RTLD_DEFAULT, "FT_GetLastOpenFault"));
#endif
}

const Calls kLinked = {
    &FT_CreateDeviceInfoList,
    &FT_GetDeviceInfoList,
    &FT_Open,
    &FT_OpenEx,
    &FT_Close,
    &FT_ResetDevice,
    &FT_Purge,
    &FT_SetBitMode,
    &FT_SetLatencyTimer,
    &FT_GetLatencyTimer,
    &FT_SetBaudRate,
    &FT_SetDataCharacteristics,
    &FT_SetTimeouts,
    &FT_SetUSBParameters,
    &FT_GetQueueStatus,
    &FT_Read,
    &FT_Write,
    &FT_SetRts,
    &FT_ClrRts,
    &FT_SetDtr,
    &FT_ClrDtr,
    nullptr,
};

// Which table the access layer calls: the process's one D2XX library, seen
// through at most one layer at a time.
std::atomic<const Calls*> g_in_front{nullptr};

}  // namespace

const Calls& linked_calls() {
    static const Calls linked = [] {
        Calls calls = kLinked;
        calls.GetLastOpenFault = last_open_fault_call();
        return calls;
    }();
    return linked;
}

const Calls& calls() {
    const Calls* front = g_in_front.load();
    return front ? *front : linked_calls();
}

CallsInFront::CallsInFront(const Calls& calls) : m_before(g_in_front.exchange(&calls)) {}
CallsInFront::~CallsInFront() {
    g_in_front = m_before;
}

}  // namespace d2xx
