// Process listings of this computer read from ps (a failing or slow ps
// gives an empty listing, never an error). The login shell's PATH, found
// once per run, is `login_search_path` (base/program_lookup.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::lifecycle {

// Process id → parent id, from "/bin/ps -axo pid=,ppid=".
std::map<uint32_t, uint32_t> read_process_parents();
std::map<uint32_t, uint32_t> parse_process_parents(std::string_view ps_text);

// The root and its descendants breadth-first; [root] when ps fails.
std::vector<uint32_t> list_process_tree(uint32_t root);

}  // namespace ondrel::lifecycle
