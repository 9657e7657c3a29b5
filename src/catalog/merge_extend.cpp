#include "catalog/json_utils.h"

namespace json_utils {

void merge_extend(json& target, const json& source) {
    // items() visits object members in key order and array elements under
    // their decimal indices, which is how an array source is merged.
    for (const auto& member : source.items()) {
        const std::string& key = member.key();
        const json& value = member.value();
        if (target.is_object()) {
            const auto existing = target.find(key);
            if (existing != target.end()) {
                if (existing->is_object() && value.is_object()) {
                    merge_extend(*existing, value);
                    continue;
                }
                if (existing->is_array() && value.is_array()) {
                    for (const auto& element : value)
                        existing->push_back(element);
                    continue;
                }
            }
        }
        // A null target becomes an object; any other non-object raises type error 305.
        target[key] = value;
    }
}

}  // namespace json_utils
