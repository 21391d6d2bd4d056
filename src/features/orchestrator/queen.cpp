#include "features/orchestrator/queen.hpp"

#include <unistd.h>

#include <cctype>
#include <vector>

#include "app_api/app_state.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/orchestrator/queen_reg.hpp"

namespace ondrel {

namespace fs = std::filesystem;

bool is_valid_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

uint32_t sweep_queen_mcp_entries(const fs::path& folder, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  uint32_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string_view n = name;
    if (n.starts_with('.')) n.remove_prefix(1);
    if (!n.starts_with("queen-mcp-")) continue;
    n.remove_prefix(10);
    if (n.ends_with(".json.tmp")) n.remove_suffix(9);
    else if (n.ends_with(".json")) n.remove_suffix(5);
    else continue;
    if (!is_valid_conversation_id(n) || keep.contains(std::string(n))) continue;
    // A file only: a folder of that name is left and not counted.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void remove_queen_mcp_config(const fs::path& queen_mcp_path, std::string_view session) {
  if (is_valid_conversation_id(session) && queen_mcp_path.has_parent_path()) {
    // A file only: a folder of that name stays.
    ::unlink((queen_mcp_path.parent_path() / ("queen-mcp-" + std::string(session) + ".json")).c_str());
  }
  unregister_session_caller(session);
  // Her registration with the daemon ends with her conversation.
  queen_reg_forget_session(std::string(session), std::nullopt);
}

void queen_terminal_ended(const std::string& session, const std::optional<std::string>& host) {
  const bool her = is_terminal_queen(session);
  drop_terminal_queen(session);
  // Her terminal on a host withdraws her registration there, whether or not
  // this run made it; any other end withdraws what the set holds for it.
  queen_reg_forget_session(session, her ? host : std::nullopt);
}

}  // namespace ondrel
