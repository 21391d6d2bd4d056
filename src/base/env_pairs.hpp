// A program's environment as name and value pairs, in the order they are
// set.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ondrel {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Sets each new pair into the list: a name already there takes the new
// value in place, other pairs are appended in their order.
void merge_env_vars(EnvPairs& list, const EnvPairs& add);

}  // namespace ondrel
