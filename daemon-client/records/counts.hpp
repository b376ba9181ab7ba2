// Counts under names the service chooses: tasks per project or tag, usage
// and confidentiality breakdowns. One type for every count map, so every
// count reads alike and a bad one fails as an unsigned size ("usize").
#pragma once

#include <map>
#include <string>

#include "base/json/record.hpp"

namespace tavrin {

// Written in ascending key order; of a key given twice, the later count wins.
using CountMap = std::map<std::string, json::Usize>;

}  // namespace tavrin
