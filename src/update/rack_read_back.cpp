#include "update/rack_read_back.h"

#include <spdlog/spdlog.h>

#include "catalog/version.h"
#include "update/component_row.h"
#include "update/module_pairing.h"
#include "update/read_back.h"

namespace korvan::update {

using nlohmann::json;

RackReadBack::RackReadBack(const json& devices, std::size_t usb_running, Identify identify)
    : m_running(usb_running), m_identify(std::move(identify)) {
    if (devices.is_array())
        for (const json& device : devices)
            if (module_elsewhere(device))
                m_candidates.push_back({device, nullptr});
}

void RackReadBack::usb_ended() {
    {
        std::lock_guard lock(m_mutex);
        if (m_running > 0)
            --m_running;
    }
    m_ended.notify_all();
}

json RackReadBack::identify(const json& before) {
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return m_running == 0; });
    const std::vector<ReadBackPart> parts = read_back_parts(before);
    const json model = before.value("model", json());
    auto reports_target = [&](const Candidate& candidate) {
        if (!candidate.now.is_object())
            return false;
        for (const ReadBackPart& part : parts) {
            const std::string reported = reported_version(candidate.now, part.key);
            if (reported.empty() || part.target.empty() ||
                version_compare(reported, part.target) != 0)
                return false;
        }
        return !parts.empty();
    };
    auto changed = [&](const Candidate& candidate) {
        for (const ReadBackPart& part : parts)
            if (reported_version(candidate.found, part.key) != part.target)
                return true;
        return false;
    };
    // Asked afresh each time: other modules of the run may have been written
    // since. A device that changed to the target is taken at once.
    for (Candidate& candidate : m_candidates) {
        if (candidate.claimed || candidate.found.value("model", json()) != model)
            continue;
        candidate.now = m_identify ? m_identify(candidate.found) : json();
        if (reports_target(candidate) && changed(candidate)) {
            candidate.claimed = true;
            SPDLOG_INFO(
                "module {}: a USB device of its model whose module is not known now "
                "reports the version it was programmed with",
                paired_host(before));
            return candidate.now;
        }
    }
    // Else one that had it already: its module holds the version as well.
    for (Candidate& candidate : m_candidates) {
        if (candidate.claimed || candidate.found.value("model", json()) != model ||
            !reports_target(candidate))
            continue;
        candidate.claimed = true;
        SPDLOG_INFO(
            "module {}: a USB device of its model whose module is not known reports the "
            "version it was programmed with (it had it before)",
            paired_host(before));
        return candidate.now;
    }
    SPDLOG_WARN(
        "module {}: no USB device of its model whose module is not known reports the "
        "version it was programmed with",
        paired_host(before));
    return nullptr;
}

}  // namespace korvan::update
