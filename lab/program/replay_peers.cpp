/*
 * Holds the replayed peers of one recording, all built from the same lines, and gathers where the
 * program strayed from it.
 */
#include "lab/program/replay_peers.h"

#include "lab/korvan_lab/lab_catalog.h"
#include "lab/korvan_lab/lab_device.h"

namespace korvan::lab {

ReplayPeers::ReplayPeers(const std::vector<nlohmann::json>& lines) {
    keep_device_locks_in_this_process();
    m_d2xx.emplace(lines);
    m_dante.emplace(lines);
    m_mdns.emplace(lines);
}

// The folder and the substitute port are members, not locals, so both outlive this call and last
// while the wizard uses the catalog that names the port.
std::string ReplayPeers::write_catalog() {
    m_folder.emplace();
    // A recording without a module still needs a port the catalog can name.
    const int telnet_port = m_dante->port() > 0 ? m_dante->port() : m_unanswered.emplace().port();
    return write_signed_lab_catalog(m_folder->path(), {telnet_port, 0});
}

std::vector<std::string> ReplayPeers::differences() const {
    std::vector<std::string> found;
    if (const std::string where = m_d2xx->divergence(); !where.empty())
        found.push_back("the program left the recording at " + where);
    for (const std::string& difference : m_dante->differences())
        found.push_back(difference);
    return found;
}

}  // namespace korvan::lab
