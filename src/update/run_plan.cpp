/*
 * Turns a device's JSON description into what a run needs: the marked components, the stages they
 * run in and the connection each one uses. The stages hold indices into the vector from
 * selected_components, so that vector must keep its order while they are in use. Planned and
 * ticked entries point into the JSON they were read from, which must outlive them and stay
 * unmodified. The model override works on the same kind of device record, and changes it in place.
 */
#include "update/run_plan.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "catalog/json_utils.h"
#include "catalog/text_in_language.h"

namespace korvan::update {

// Strict on purpose of planning: an object entry without "update", "local_path" or "description"
// throws here, before a caller has a plan to run. Entries that are not objects are passed over.
std::vector<PlannedComponent> selected_components(const nlohmann::json& components) {
    std::vector<PlannedComponent> selected;
    for (const auto& group : components.items())
        for (const nlohmann::json& entry : group.value()) {
            if (!entry.is_object() || !entry.at("update").get<bool>())
                continue;
            selected.push_back({&entry, entry.at("local_path").get<std::string>(),
                                json_utils::to<std::string>(korvan::catalog::text_in_user_language(
                                    entry.at("description"))),
                                group.key()});
        }
    return selected;
}

std::vector<TickedEntry> ticked_entries(const nlohmann::json& device) {
    std::vector<TickedEntry> ticked;
    if (!device.is_object() || !device.contains("install") || !device.at("install").is_object())
        return ticked;
    // Found in place, not copied: the entries point into `device`.
    const nlohmann::json& install = device.at("install");
    // find and the references below keep to the caller's JSON, so the address stored for each
    // entry stays valid after the return. A missing or misshapen level yields an empty list
    // instead of an exception.
    const auto components = install.find("components");
    if (components == install.end() || !components->is_object())
        return ticked;
    for (const auto& [key, list] : components->items()) {
        if (!list.is_array())
            continue;
        for (const nlohmann::json& entry : list)
            if (entry.is_object() && entry.value("update", false))
                ticked.push_back({key, &entry});
    }
    return ticked;
}

namespace {

// The first group of `parallel` that names `key`.
std::optional<std::size_t> group_of(const nlohmann::json& parallel, const std::string& key) {
    // A key named in several groups counts for the first one only, so two keys run together only
    // when their first groups are the same.
    if (!parallel.is_array())
        return std::nullopt;
    for (std::size_t g = 0; g < parallel.size(); ++g) {
        const nlohmann::json& group = parallel[g];
        if (!group.is_array())
            continue;
        for (const nlohmann::json& name : group)
            if (name.is_string() && name.get<std::string>() == key)
                return g;
    }
    return std::nullopt;
}

// A component without a connection gives null, and null equals null. Two such components therefore
// count as sharing a connection and are never put in one stage.
nlohmann::json connection_of(const PlannedComponent& component) {
    return component.entry->is_object() && component.entry->contains("connection")
               ? (*component.entry)["connection"]
               : nlohmann::json();
}

}  // namespace

// Builds the stages greedily: the first unplaced component opens a stage, and later ones of its
// group join if their connection is free. With A, B and C in one group, and A and C on the same
// connection, A opens a stage, B joins, C is refused and opens the next: {0, 1}, {2}.
std::vector<std::vector<std::size_t>> run_stages(const std::vector<PlannedComponent>& planned,
                                                 const nlohmann::json& parallel) {
    std::vector<std::vector<std::size_t>> stages;
    std::vector<bool> placed(planned.size(), false);
    for (std::size_t first = 0; first < planned.size(); ++first) {
        if (placed[first])
            continue;
        placed[first] = true;
        std::vector<std::size_t> stage = {first};
        const auto group = group_of(parallel, planned[first].key);
        // Without a group the loop does not run at all, which leaves the component alone in its
        // stage. Earlier components need no look, as they are all placed by now.
        for (std::size_t next = first + 1; group && next < planned.size(); ++next) {
            if (placed[next] || group_of(parallel, planned[next].key) != group)
                continue;
            // Two components on one connection never share it at once.
            const bool shared = std::any_of(stage.begin(), stage.end(), [&](std::size_t i) {
                return connection_of(planned[i]) == connection_of(planned[next]);
            });
            // The refused component stays unplaced, so the outer loop comes back to it and no
            // component is lost.
            if (shared)
                continue;
            placed[next] = true;
            stage.push_back(next);
        }
        stages.push_back(std::move(stage));
    }
    return stages;
}

std::vector<std::string> descriptions(const std::vector<PlannedComponent>& planned) {
    std::vector<std::string> result;
    for (const PlannedComponent& component : planned)
        result.push_back(component.description);
    return result;
}

// The result refers into `connections` and lives only as long as that does. Ids are compared as
// JSON values, so the number 1 does not match the string "1". An entry without "connection" throws
// the JSON library's error instead of the one below.
const nlohmann::json& connection_for(const nlohmann::json& connections,
                                     const nlohmann::json& entry) {
    const nlohmann::json& wanted = entry.at("connection");
    for (const nlohmann::json& candidate : connections)
        if (candidate.is_object() && candidate.contains("id") && candidate["id"] == wanted)
            return candidate;
    throw std::runtime_error("No device connection found for " +
                             json_utils::to<std::string>(wanted));
}

bool apply_model_override(nlohmann::json& device, const nlohmann::json& detected,
                          const std::string& model, const std::map<std::string, std::string>& hw) {
    using nlohmann::json;
    device["model"] = model;
    // A model the device did not report becomes null, which differs from any string, so an
    // unidentified device always counts as overridden.
    const json detected_model =
        detected.is_object() && detected.contains("model") ? detected["model"] : json();
    bool overridden = device["model"] != detected_model;
    for (const auto& [key, value] : hw) {
        // Written even when it equals the detected revision, and the loop goes on after a
        // difference, so `device` ends with every revision in `hw`. A missing component object is
        // created by the index operator.
        device[key]["hw"] = value;
        const json detected_hw = detected.is_object() && detected.contains(key) &&
                                         detected[key].is_object() && detected[key].contains("hw")
                                     ? detected[key]["hw"]
                                     : json();
        if (device[key]["hw"] != detected_hw)
            overridden = true;
    }
    return overridden;
}

}  // namespace korvan::update
