#pragma once
// What an update run programs, read from the device's install description
// before any device is touched, so that a broken entry never leaves the ones
// before it programmed alone. Both faces run their flashers from it.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvan::update {

struct PlannedComponent {
    const nlohmann::json* entry;  // into the components given to selected_components
    std::string local_path;
    std::string description;
    std::string key;  // the component's key in the install description
};

// The install entry of one component that a run programs, and its key.
struct TickedEntry {
    std::string key;
    const nlohmann::json* entry;  // into the device given to ticked_entries
};

// The entries of `device`'s install description marked "update", in the
// order of the run (component keys in order, each key's entries in order):
// the order of selected_components, of the run's outcomes and of what is
// told of them. Malformed parts are passed over.
std::vector<TickedEntry> ticked_entries(const nlohmann::json& device);

// Every entry of `components` (groups of entries by component key) marked
// "update", in order. Throws the JSON library's errors for an entry lacking a
// member.
std::vector<PlannedComponent> selected_components(const nlohmann::json& components);

// The stages of a run: indices into `planned`, each stage's components
// programmed at the same time, the stages one after the other. `parallel` is
// a model's "parallel" entry: groups of component keys that may be
// programmed together. A component joins the stage of the first of its group
// in catalog order unless one there already uses its connection; everything
// else runs alone, in catalog order. Without groups (or with a malformed
// entry) every component is a stage of its own.
std::vector<std::vector<std::size_t>> run_stages(const std::vector<PlannedComponent>& planned,
                                                 const nlohmann::json& parallel);

// Their descriptions, in the same order.
std::vector<std::string> descriptions(const std::vector<PlannedComponent>& planned);

// The member of `connections` whose "id" is the entry's "connection"; throws
// std::runtime_error "No device connection found for <id>" when none is.
const nlohmann::json& connection_for(const nlohmann::json& connections,
                                     const nlohmann::json& entry);

// Makes `device` the catalog model `model` with the hardware revisions `hw`
// (component -> revision). True when the result differs from what the
// device said of itself (`detected`): the firmware then may not fit it.
bool apply_model_override(nlohmann::json& device, const nlohmann::json& detected,
                          const std::string& model, const std::map<std::string, std::string>& hw);

}  // namespace korvan::update
