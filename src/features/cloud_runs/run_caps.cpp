/*
 * Looks up five run verbs in the tool's capabilities and answers yes only when every one is found,
 * so a tool with some of them counts as unable.
 */
#include "features/cloud_runs/run_caps.hpp"

#include "features/companion/client/local_read.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::cloud_runs {

bool cli_offers_run_verb(const std::optional<Json>& capabilities) {
  if (!capabilities) return false;
  for (const char* verb : {"list", "status", "events", "stop", "fetch"})
    if (!cli_verb_via(*capabilities, "run", verb)) return false;
  return true;
}

RunCaps cloud_run_caps_answer() { return {{}, cli_offers_run_verb(read_ondrel_capabilities())}; }

}  // namespace ondrel::cloud_runs
