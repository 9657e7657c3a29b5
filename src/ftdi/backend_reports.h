#pragma once
// The D2XX backend's own diagnostics (the usb backend tells why a chip cannot
// be opened - no permission and the udev rule to install, busy, unplugged -
// or why a device is skipped), forwarded to the program's log and kept for
// the message that tells the user. With a backend that has none (the virtual
// one) nothing arrives.
#include <string>
#include <vector>

#include "d2xx/d2xx.h"

namespace korvan::ftdi {

// From now on every diagnostic line of the backend goes to `log` (on the
// thread that made it) and is kept for take_backend_reports(); null stops
// both. False when the backend has no diagnostics of its own.
bool forward_backend_reports(FT_REPORT_HANDLER log);

// The distinct lines kept since the last call, oldest first.
std::vector<std::string> take_backend_reports();

}  // namespace korvan::ftdi
