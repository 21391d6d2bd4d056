#include "records/agent_records.hpp"

namespace ondrel {

std::optional<std::vector<AgentInfo>> read_agents_answer(std::string_view text) {
  // Parsed into one value first: a key given twice is one member, the later
  // value in the place of the first.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const Json& root = *parsed;
  if (!root.is_object()) return std::nullopt;
  auto kind = root.find("kind");
  if (kind == root.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "agents.list")
    return std::nullopt;
  auto agents = root.find("agents");
  if (agents == root.end() || !agents->is_array()) return std::nullopt;
  auto list = records::read_value<std::vector<AgentInfo>>(*agents);
  if (!list) return std::nullopt;
  return std::move(*list);
}

Json access_agents_answer(const std::vector<AgentInfo>& agents, bool provisional) {
  return write_record(AccessAgents{agents, provisional});
}

}  // namespace ondrel
