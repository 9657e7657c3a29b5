#include "update/update_session.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "catalog/json_utils.h"
#include "discovery/discovery.h"
#include "transfer/curl_client.h"
#include "transfer/url.h"
#include "update/run_plan.h"
#include "util/scope_exit.h"

namespace korvan::update {

namespace {

std::string text(const json& value) {
    return json_utils::to<std::string>(value);
}

}  // namespace

std::string reported_version(const json& record, const std::string& key) {
    if (record.is_object() && record.contains(key) && record[key].is_object() &&
        record[key].contains("fw"))
        return text(record[key]["fw"]);
    return {};
}

UpdateSession::UpdateSession(std::string catalog_text, std::filesystem::path cache_dir,
                             std::shared_ptr<CurlClient> client)
    : m_catalog_text(std::move(catalog_text)), m_cache_dir(std::move(cache_dir)) {
    m_state.client = client ? std::move(client) : std::make_shared<CurlClient>();
}

void UpdateSession::load_catalog() {
    const json catalog = json::parse(m_catalog_text, nullptr, true, true);
    SPDLOG_INFO("loading the catalog with its includes");
    m_state.repo.load(m_state.client, catalog, 2, false, m_trust);
}

json UpdateSession::find_devices() {
    const json& catalog = m_state.repo();
    json devices = json::array();
    if (!catalog.is_object() || !catalog.contains("autoconnect") ||
        !catalog["autoconnect"].is_array())
        return devices;
    json network = json::object();
    for (const json& method : catalog["autoconnect"]) {
        if (!method.is_object() || !method.contains("id"))
            continue;
        if (method["id"] == json("uart-*")) {
            for (json& record : discovery::probe_uart_devices(method))
                devices.push_back(std::move(record));
        } else {
            const json found = discovery::probe_for_devices(method, m_state.repo);
            if (!found.is_null())
                json_utils::merge_extend(network, found);
        }
    }
    // A model found on the network belongs to the only USB device of that
    // model; otherwise it is a device of its own.
    for (const auto& [model, record] : network.items()) {
        json* owner = nullptr;
        int same = 0;
        for (json& device : devices)
            if (device.value("model", json()) == json(model)) {
                owner = &device;
                ++same;
            }
        if (same == 1)
            json_utils::merge_extend(*owner, record);
        else
            devices.push_back(record);
    }
    for (const json& device : devices)
        SPDLOG_INFO("found device of model \"{}\" with {} connection(s)",
                    text(device.value("model", json())),
                    device.contains("connections") ? device["connections"].size() : 0);
    return devices;
}

json UpdateSession::checked(const json& record) {
    json_utils::Variables variables;
    discovery::take_variables(record, variables);
    json device = record;
    if (device.value("model", json()) == json(""))
        return device;
    // Nobody to ask: what is missing stays "failed".
    check_device(m_state.repo, device, variables, {},
                 [&](const json& connection, const std::string&) {
                     return discovery::connection_check(connection, 1000, device);
                 });
    return device;
}

bool UpdateSession::choose(const json& record, const Questions& questions, std::string* why) {
    auto refuse = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    for (;;) {
        m_state.variables.clear();
        if (discovery::take_variables(record, m_state.variables))
            return refuse("Please make sure only a single device of one type is connected.");
        m_state.device = record;
        m_state.model_overridden = false;
        const std::optional<Answer> answer =
            check_device(m_state.repo, m_state.device, m_state.variables, questions,
                         [this](const json& connection, const std::string&) {
                             return discovery::connection_check(connection, 1000, m_state.device);
                         });
        if (answer == Answer::Retry)
            continue;
        if (answer == Answer::Cancel)
            return refuse("cancelled");
        break;
    }
    m_state.detected = m_state.device;
    m_state.packages = m_state.repo.GetMatchingFirmwarePackages(m_state.device);
    SPDLOG_INFO("{} matching firmware package(s)",
                m_state.packages.is_object() ? m_state.packages.size() : 0);
    m_state.selected = latest();
    if (!m_state.selected.empty())
        m_state.device["install"] = m_state.packages[m_state.selected];
    return true;
}

void UpdateSession::override_model(const std::string& model,
                                   const std::map<std::string, std::string>& hw) {
    m_state.model_overridden = apply_model_override(m_state.device, m_state.detected, model, hw);
    SPDLOG_INFO("model overridden to \"{}\" (differs from the detected device: {})", model,
                m_state.model_overridden);
    // The connections the new model requires, with what was found so far;
    // the device may be half-written, so what is missing is ignored.
    Questions ignore;
    ignore.unidentified = [] { return Answer::Ignore; };
    ignore.missing_connections = [](const std::string&) { return Answer::Ignore; };
    check_device(m_state.repo, m_state.device, m_state.variables, ignore,
                 [this](const json& connection, const std::string&) {
                     return discovery::connection_check(connection, 1000, m_state.device);
                 });
    m_state.packages = m_state.repo.GetMatchingFirmwarePackages(m_state.device);
    m_state.selected = latest();
    if (m_state.selected.empty())
        m_state.device.erase("install");
    else
        m_state.device["install"] = m_state.packages[m_state.selected];
}

std::vector<std::string> UpdateSession::versions() const {
    return json_utils::sorted_keys(m_state.packages);
}

std::string UpdateSession::latest() const {
    const auto all = versions();
    return all.empty() ? std::string() : all.front();
}

std::string UpdateSession::current_version() const {
    return reported_version(m_state.device, "fpga");
}

void UpdateSession::select_version(const std::string& version) {
    if (!m_state.packages.is_object() || !m_state.packages.contains(version))
        throw std::invalid_argument("no firmware package " + version + " for this device");
    m_state.selected = version;
    m_state.device["install"] = m_state.packages[version];
}

std::vector<ComponentRow> UpdateSession::rows() const {
    std::vector<ComponentRow> rows;
    if (!m_state.device.is_object() || !m_state.device.contains("install"))
        return rows;
    const json& install = m_state.device["install"];
    if (!install.is_object() || !install.contains("components") ||
        !install["components"].is_object())
        return rows;
    for (const auto& [key, list] : install["components"].items()) {
        for (const json& entry : list) {
            if (!entry.is_object())
                continue;
            ComponentRow row;
            row.key = key;
            row.description = text(entry.value("description", json()));
            row.current = reported_version(m_state.device, key);
            row.version = text(entry.value("version", json()));
            row.file = filename_from_url(text(entry.value("file", json())));
            row.update = !(entry.contains("connection") && m_state.device.contains("connections") &&
                           connection_status(m_state.device["connections"], entry["connection"]) ==
                               "ignored");
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

Verdict UpdateSession::verdict(const std::vector<bool>& ticked) const {
    VerdictInput in;
    in.current = current_version();
    in.selected = m_state.selected;
    in.latest = latest();
    in.blank = m_state.detected.is_object() && m_state.detected.value("model", json()) == json("");
    in.overridden = m_state.model_overridden;
    in.rows = static_cast<int>(rows().size());
    for (int row = 0; row < in.rows && row < static_cast<int>(ticked.size()); ++row)
        if (ticked[static_cast<std::size_t>(row)])
            ++in.ticked;
    return versions_verdict(in);
}

int UpdateSession::download(const std::vector<bool>& ticked, const Events& events) {
    {
        std::lock_guard lock(m_cancel_mutex);
        if (m_cancel_requested) {
            m_cancel_requested = false;
            throw TransferCancelled();
        }
        m_downloading = true;
    }
    const util::ScopeExit forget([this] {
        std::lock_guard lock(m_cancel_mutex);
        m_downloading = false;
        // A cancel is used up by the download it stopped.
        m_cancel_requested = false;
    });
    return m_download.run(m_state.device, ticked, *m_state.client, m_cache_dir, events);
}

RunOutcome UpdateSession::run(const Events& events, std::string* error) {
    {
        std::lock_guard lock(m_cancel_mutex);
        m_cancel_requested = false;
    }
    return m_run.run(m_state.device, m_state.variables, m_state.flash.view(), events, error);
}

bool UpdateSession::cancel() {
    std::lock_guard lock(m_cancel_mutex);
    if (m_downloading) {
        m_cancel_requested = true;
        m_download.cancel();
        return true;
    }
    // Refused only while a flasher cannot stop; a download not begun yet
    // must not begin either way.
    const bool accepted = m_run.cancel();
    if (accepted)
        m_cancel_requested = true;
    return accepted;
}

}  // namespace korvan::update
