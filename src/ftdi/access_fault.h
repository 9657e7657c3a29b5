#pragma once
// Why an FTDI interface cannot be used although the device is (or was) there:
// unplugged, held by another program, or a device node the user may not
// open; and what the user is told about it. The error that carries the kind
// up to the faces, which only render its text (translated where they show it).
#include <stdexcept>
#include <string>

namespace korvan::ftdi {

enum class AccessFault { none, unplugged, busy, no_permission };

// The kind's name in device records ("unplugged", "busy", "no-permission";
// "" for none).
const char* fault_name(AccessFault fault);

// Called right after an open of the interface named by the location key
// failed, on the same thread: why, as far as the backend and a fresh look at
// the bus tell. None when neither tells (the open failed for another reason).
AccessFault open_fault(const std::string& location);

// Whether the interface named by the location key is attached now (a fresh
// enumeration). A key that does not parse counts as attached: nothing says
// the device is gone.
bool attached(const std::string& location);

// The interface letter of a selector (1 'A', 2 'B', ...); '?' for any other.
char interface_letter(int interface_selector);

// What the user is told, in English; every text is marked for translation.
// `flash_incomplete`: the device went away after its FPGA's flash was
// touched.
const char* access_text(AccessFault fault, char interface_letter, bool flash_incomplete = false);

class AccessError : public std::runtime_error {
public:
    AccessError(AccessFault fault, char interface_letter, bool flash_incomplete = false)
        : std::runtime_error(access_text(fault, interface_letter, flash_incomplete)),
          m_fault(fault),
          m_interface(interface_letter) {}
    AccessFault fault() const { return m_fault; }
    char interface_letter() const { return m_interface; }

private:
    AccessFault m_fault;
    char m_interface;
};

}  // namespace korvan::ftdi
