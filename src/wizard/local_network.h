#pragma once
// Asking the user for the local-network permission until it is granted or
// the user gives up.
#include <functional>

namespace korvan::app {

// Calls `check` until it returns true (then true); after each failed check
// shows the "Local network access required" dialog, where "Retry" checks
// again and "Quit" returns false.
bool ensure_local_network_access(const std::function<bool()>& check);

}  // namespace korvan::app
