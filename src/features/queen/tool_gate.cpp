#include "features/queen/tool_gate.hpp"

#include <vector>

#include "features/queen/catalogue.hpp"

namespace ondrel {

namespace {

// The Orchestrator may call every tool; anyone else what the tool's policy
// in the catalogue names.
bool allowed(CallerKind kind, std::string_view tool) {
  if (kind == CallerKind::queen) return true;
  const ToolPolicy* policy = queen_tool_policy(tool);
  return policy && policy->open_to(kind);
}

}  // namespace

std::optional<std::string> tool_gate(CallerKind kind, std::string_view tool) {
  if (allowed(kind, tool)) return std::nullopt;
  const std::string name(tool);
  if (kind == CallerKind::lead)
    return name +
           " is not open to the Lead: the Lead token covers messages, reminders, notifications and starting "
           "sessions, never what the person decides in the app (approvals, plan scope, budget, task decisions, "
           "merges, verify). This call was refused and logged.";
  if (queen_tool_policy(tool))
    return name +
           " is a Rovur tool: only a Rovur conversation of this app may call it. This call was refused and logged. "
           "Ask the Rovur on the agent bus (ctx_agent post to_agent \"queen\").";
  return name + " is not open to this caller. This call was refused and logged.";
}

std::string tool_audience_label(std::string_view tool) {
  if (allowed(CallerKind::external, tool)) return "every agent";
  std::vector<std::string> words;
  if (allowed(CallerKind::queen, tool)) words.push_back("Orchestrator");
  if (allowed(CallerKind::worker, tool)) words.push_back("workers");
  if (allowed(CallerKind::lead, tool)) words.push_back("Lead");
  if (words.empty()) return "nobody";
  if (words.size() == 1) return words[0] + " only";
  std::string out;
  for (size_t i = 0; i + 1 < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out + " and " + words.back();
}

bool tool_open_to_class(CallerKind kind, std::string_view tool) {
  return !allowed(CallerKind::external, tool) && allowed(kind, tool);
}

}  // namespace ondrel
