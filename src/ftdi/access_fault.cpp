/*
 * Turns a failed open of an FTDI interface into a reason and the sentence the user reads.
 * open_fault asks the backend for its own reason first and falls back on attached, which
 * enumerates the bus anew and looks for the location id. The resulting AccessFault then picks a
 * record name in fault_name or a text in access_text. attached denies presence only after a
 * listing that succeeded.
 */
#include "ftdi/access_fault.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "d2xx/calls.h"

#ifndef N_
#define N_(text) text
#endif

namespace korvan::ftdi {
namespace {

using GetLastOpenFault = DWORD (*)(void);

// May be null, so open_fault tests the pointer before calling through it.
GetLastOpenFault last_open_fault_call() {
    return d2xx::calls().GetLastOpenFault;
}

}  // namespace

const char* fault_name(AccessFault fault) {
    switch (fault) {
        case AccessFault::unplugged:
            return "unplugged";
        case AccessFault::busy:
            return "busy";
        case AccessFault::no_permission:
            return "no-permission";
        case AccessFault::none:
            break;
    }
    return "";
}

AccessFault open_fault(const std::string& location) {
    if (const GetLastOpenFault last = last_open_fault_call()) {
        // A code not listed here leaves the switch, and the bus check decides as if the backend
        // had no such call.
        switch (last()) {
            case FT_OPEN_FAULT_GONE:
                return AccessFault::unplugged;
            case FT_OPEN_FAULT_BUSY:
                return AccessFault::busy;
            case FT_OPEN_FAULT_NO_ACCESS:
                return AccessFault::no_permission;
            default:
                break;
        }
    }
    return attached(location) ? AccessFault::none : AccessFault::unplugged;
}

bool attached(const std::string& location) {
    // The digit test also stops what strtoull would accept, a leading space or sign as in
    // "loc:-1".
    if (location.compare(0, 4, "loc:") != 0 || location.size() == 4 ||
        !std::isxdigit(static_cast<unsigned char>(location[4])))
        return true;
    errno = 0;
    const unsigned long long id = std::strtoull(location.c_str() + 4, nullptr, 16);
    // Location ids are 32 bits wide: "loc:100000000" is one past the largest and can match no
    // node, so it counts as a key that does not parse.
    if (errno == ERANGE || id > 0xFFFFFFFFull)
        return true;
    DWORD count = 0;
    if (d2xx::calls().CreateDeviceInfoList(&count) != FT_OK)
        return true;  // the bus cannot be listed: that is no proof of absence
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    DWORD filled = count;
    if (count > 0 && d2xx::calls().GetDeviceInfoList(nodes.data(), &filled) != FT_OK)
        return true;
    // The second call may report another number than the first, so both bounds apply: filled for
    // valid nodes, count for the vector's size. With no devices the loop is skipped and the answer
    // is false.
    for (DWORD i = 0; i < filled && i < count; ++i)
        if (nodes[i].LocId == id)
            return true;
    return false;
}

char interface_letter(int interface_selector) {
    // 1 gives 'A' + 1 - 1 = 'A' and 4 gives 'D'; 0 and 5 give '?'.
    return interface_selector >= 1 && interface_selector <= 4
               ? static_cast<char>('A' + interface_selector - 1)
               : '?';
}

const char* access_text(AccessFault fault, char interface_letter, bool flash_incomplete) {
    switch (fault) {
        case AccessFault::unplugged:
            return flash_incomplete
                       ? N_("The device was disconnected while the FPGA was being programmed. Its "
                            "flash is incomplete: connect the device and run the update again.")
                       : N_("The device was disconnected: connect it and run the update again.");
        case AccessFault::busy:
            // Only A and B have a sentence of their own; any other letter, '?' included, gets the
            // text that names no interface.
            if (interface_letter == 'A')
                return N_(
                    "Another program is using the device (interface A): close it and try again.");
            if (interface_letter == 'B')
                return N_(
                    "Another program is using the device (interface B): close it and try again.");
            return N_("Another program is using the device: close it and try again.");
        case AccessFault::no_permission:
            // The same advice as the README and the manual page give.
            return N_(
                "This user may not open the device (permission denied). Install the udev rule "
                "60-korvan-ftdi.rules (the package puts it into /usr/lib/udev/rules.d; by hand: "
                "sudo install -m 644 60-korvan-ftdi.rules /etc/udev/rules.d/ and sudo udevadm "
                "control --reload-rules && sudo udevadm trigger), then unplug the device and "
                "plug it in again.");
        case AccessFault::none:
            break;
    }
    return N_("The device cannot be opened.");
}

}  // namespace korvan::ftdi
