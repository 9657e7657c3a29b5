#pragma once
// How a module updated as a device of its own is read back. Its firmware
// version is reported by the USB device it belongs to, which is not known;
// so once every USB device of the run has ended, the USB devices of its
// model whose module is not known are identified again (each once), and the
// module claims one that now reports the version it was programmed with:
// first one whose version changed in this run, else one that already had
// it. Each USB device is claimed by one module at most, so every module
// confirmed stands for a USB device that reports the new version. A module
// that finds none to claim could not be identified after the update.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::update {

class RackReadBack {
public:
    using Identify = std::function<nlohmann::json(const nlohmann::json& device)>;

    // `devices`: the run's devices as find_devices gave them; `usb_running`:
    // how many devices that use a USB device are still to end (usb_ended()
    // once for each); `identify`: how a USB device is identified again.
    RackReadBack(const nlohmann::json& devices, std::size_t usb_running, Identify identify);

    // A device of the run that uses a USB device has ended (or never starts).
    void usb_ended();

    // For a module-only device `before` (with its install description):
    // waits until every USB device of the run has ended, then returns the
    // identification of the USB device it claims, or null.
    nlohmann::json identify(const nlohmann::json& before);

private:
    struct Candidate {
        nlohmann::json found;  // as discovery found it
        nlohmann::json now;    // as identified again last (null until asked)
        bool claimed = false;
    };

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::size_t m_running;
    Identify m_identify;
    std::vector<Candidate> m_candidates;
};

}  // namespace korvan::update
