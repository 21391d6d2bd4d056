#include "records/agent_envelope.hpp"

namespace ondrel {

std::expected<AgentEventJson, std::string> AgentEventJson::read(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum AgentEvent"));
  auto type = v.find("type");
  if (type == v.end()) return std::unexpected(std::string("missing field `type`"));
  auto text = json::json_value_text(*type);
  if (!text) return std::unexpected(text.error());
  for (auto t : kTypes)
    if (t == *text) return AgentEventJson{records::fold_repeated_keys(v)};
  return std::unexpected("unknown variant `" + *text + "`, expected " + records::expected_one_of(kTypes));
}

void to_json(Json& out, const AgentEventJson& event) { out = event.value; }

CheckedEvent check_acp_event(std::string_view name, const Json& payload) {
  if (name != "agent-event") return {payload, {}};
  auto envelope = read_record<AgentEnvelope>(payload);
  if (!envelope) return {std::nullopt, "acp: event does not fit the adapter contract: " + envelope.error()};
  return {write_record(*envelope), {}};
}

}  // namespace ondrel
