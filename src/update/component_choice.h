#pragma once
// Which rows of the chosen package an update programs when the user names
// components by their keys: every row that can be updated (its
// connection not ignored), or only the named ones. A key that no row has is refused, with the keys
// there are.
#include <optional>
#include <string>
#include <vector>

#include "update/update_session.h"

namespace korvan::update {

struct ComponentChoice {
    // Row n of the rows given is to be updated.
    std::vector<bool> ticked;
    // A named key that no row has (the first in key order); the choice is
    // then refused and `ticked` is empty.
    std::optional<std::string> unknown;
    // The keys of the rows, in row order, for the refusal.
    std::vector<std::string> keys;
};

// `keys` empty: every row that can be updated. Otherwise only those among
// them whose key is named.
ComponentChoice choose_components(const std::vector<ComponentRow>& rows,
                                  const std::vector<std::string>& keys);

}  // namespace korvan::update
