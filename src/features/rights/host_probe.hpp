// The one script a session with role rights runs on its host before it
// starts there: does the host's rights hook deny, what is the base line,
// who and where is the user, which repository and place in it, and the
// task's feature list. The reader of its answer derives the session's own
// folders on the host from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/rights/document.hpp"

namespace ondrel::rights {

struct RightsProbe {
  bool hook_denies = false;
  // Everything but the build folder, which the launch gives only to a role
  // that builds.
  RightsInputs inputs;
  std::optional<std::string> build_folder, cache_folder;
};

// The script; every inserted value single-quoted.
std::string rights_probe_script(std::string_view dir, std::string_view ondrel, std::optional<uint64_t> task);

// Never fails: what cannot be derived stays absent. `output` is the answer
// as the host wrote it: the feature list keeps its bytes, the other sections
// are read as UTF-8 text.
RightsProbe parse_rights_probe(std::string_view output, std::string_view dir, std::optional<uint64_t> task,
                               std::string_view base, std::string_view session_id, std::string_view agent_session_id);

}  // namespace ondrel::rights
