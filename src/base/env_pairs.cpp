#include "base/env_pairs.hpp"

#include <algorithm>

namespace ondrel {

void merge_env_vars(EnvPairs& list, const EnvPairs& add) {
  for (const auto& [name, value] : add) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
    if (it != list.end()) it->second = value;
    else list.emplace_back(name, value);
  }
}

}  // namespace ondrel
