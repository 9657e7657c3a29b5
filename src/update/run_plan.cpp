#include "update/run_plan.h"

#include <stdexcept>

#include "catalog/json_utils.h"

namespace korvan::update {

std::vector<PlannedComponent> selected_components(const nlohmann::json& components) {
    std::vector<PlannedComponent> selected;
    for (const nlohmann::json& group : components)
        for (const nlohmann::json& entry : group) {
            if (!entry.is_object() || !entry.at("update").get<bool>())
                continue;
            selected.push_back({&entry, entry.at("local_path").get<std::string>(),
                                entry.at("description").get<std::string>()});
        }
    return selected;
}

std::vector<std::string> descriptions(const std::vector<PlannedComponent>& planned) {
    std::vector<std::string> result;
    for (const PlannedComponent& component : planned)
        result.push_back(component.description);
    return result;
}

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
    const json detected_model =
        detected.is_object() && detected.contains("model") ? detected["model"] : json();
    bool overridden = device["model"] != detected_model;
    for (const auto& [key, value] : hw) {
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
