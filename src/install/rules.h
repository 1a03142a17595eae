// The game vendor's rule lists, which decide whether a library or an argument of a version
// description applies here: Linux on x86-64, with every optional feature off.
#pragma once

#include <nlohmann/json.hpp>

namespace install {

// `rules` is the entry's "rules" member, or null when the entry has none.
bool rules_allow(const nlohmann::json& rules);

}  // namespace install
