#pragma once
// What both lab programs replay a recording against: the D2XX backend, the
// Dante module and the mDNS responder, and the lab catalog that names the
// replayed module's port, as the recorded run's catalog named its module's.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab/dante/unanswered_port.h"
#include "lab/replay/d2xx_replay.h"
#include "lab/replay/dante_replay.h"
#include "lab/replay/mdns_replay.h"
#include "lab/run_folder/run_folder.h"

namespace korvan::lab {

class ReplayPeers {
public:
    // Starts the replaying peers of the recording's `lines` and keeps the
    // devices' update locks in this process (the replayed devices exist
    // only in it). Throws when the recording cannot be replayed.
    explicit ReplayPeers(const std::vector<nlohmann::json>& lines);

    // Writes the signed lab catalog into a folder of this run's own and
    // returns its path.
    std::string write_catalog();

    // The replaying D2XX backend stands in for the linked one while it is.
    void install() { m_d2xx->install(); }
    void uninstall() { m_d2xx->uninstall(); }

    // Where the program left the recording, one line each; empty when it
    // followed it.
    std::vector<std::string> differences() const;

private:
    std::optional<lab_replay::D2xxReplay> m_d2xx;
    std::optional<lab_replay::DanteReplay> m_dante;
    std::optional<lab_replay::MdnsReplay> m_mdns;
    std::optional<::lab::LabRunFolder> m_folder;
    std::optional<::lab::UnansweredPort> m_unanswered;
};

}  // namespace korvan::lab
