#include "features/launch/session_start.hpp"

namespace ondrel {

bool is_valid_claude_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

AgentArgsRequest agent_args_request(const ClaudeRequest& c, const WorkerPart& w,
                                    const std::filesystem::path& data_dir) {
  AgentArgsRequest args;
  args.data_dir = data_dir;
  args.role = w.role;
  args.model = c.model;
  args.effort = w.effort;
  args.permission = w.permission;
  args.spawned_by = w.spawned_by;
  args.task = w.task;
  args.brief.solo = w.solo;
  return args;
}

}  // namespace ondrel
