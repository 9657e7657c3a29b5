#pragma once
// The device of an update identified again after the run, through the USB
// interface discovery found its command line on: its identification record
// as discovery gives it, so that the update core can read what each
// component reports now. Only that interface is opened, never those of other
// devices that may be being programmed meanwhile.
#include <nlohmann/json.hpp>

namespace discovery {

// The identification `record` (a device record with its connections) gives
// now, read from its command line's USB location; null when the record has
// no such connection or the device does not answer with an identification.
nlohmann::json identify_again(const nlohmann::json& record);

}  // namespace discovery
