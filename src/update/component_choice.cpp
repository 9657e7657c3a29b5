#include "update/component_choice.h"

#include <algorithm>
#include <set>

namespace korvan::update {

ComponentChoice choose_components(const std::vector<ComponentRow>& rows,
                                  const std::vector<std::string>& keys) {
    ComponentChoice choice;
    for (const ComponentRow& row : rows)
        choice.keys.push_back(row.key);
    const std::set<std::string> wanted(keys.begin(), keys.end());
    for (const std::string& key : wanted)
        if (std::find(choice.keys.begin(), choice.keys.end(), key) == choice.keys.end()) {
            choice.unknown = key;
            return choice;
        }
    for (const ComponentRow& row : rows)
        choice.ticked.push_back(row.connection != "ignored" && row.connection != "elsewhere" &&
                                (wanted.empty() || wanted.count(row.key) > 0));
    return choice;
}

}  // namespace korvan::update
