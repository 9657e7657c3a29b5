#pragma once
// The emulated USB bus (usb_bus.h) works through umockdev's preload library,
// which must be loaded when the program starts. A program that plugs devices
// into the bus calls this first thing in main(): unless the library is loaded
// already, the program starts itself again with it (LD_PRELOAD), with the
// same arguments. Returns only in the process that runs under the library.
namespace korvan::usb_lab {

void run_under_umockdev_preload(char** argv);
// Whether the library is loaded in this process.
bool umockdev_preload_loaded();

}  // namespace korvan::usb_lab
