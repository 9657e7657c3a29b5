#pragma once
// Whether the program may use the local network (multicast DNS). macOS asks
// the user once per program; other systems have no such permission.
#include <chrono>
#include <cstdint>

namespace local_network_access {

// True when the network was seen to be usable within `timeout`. On macOS it
// provokes the system's permission prompt and runs the main run loop, so it
// must be called on the main thread; elsewhere it returns true at once.
bool check(std::chrono::duration<std::int64_t, std::milli> timeout);

}  // namespace local_network_access
