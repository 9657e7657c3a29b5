// Systems without a local-network permission: the network may always be used.
#include "discovery/local_network_access.h"

namespace local_network_access {

bool check(std::chrono::duration<std::int64_t, std::milli>) {
    return true;
}

}  // namespace local_network_access
