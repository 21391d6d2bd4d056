// The forty tools the application offers over MCP, the same for every
// caller, and each tool's policy beside it in the same entry: who may call
// it, whether the Orchestrator's agent asks the person first, whether the
// permit hook may let it through, the folder authority that lets it go
// unasked, and, on the tools her agent uses unasked, their order in her
// brief. The tool gate, the permit, the gate of an Orchestrator on an Agent
// Client Protocol agent, her agent's list of unasked tools and the page's
// tables (`tool_policy.gen.ts`, written from these entries) all read the
// policy from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/caller/caller_registry.hpp"

namespace ondrel {

// The catalogue as callers read it: name, description, inputSchema and, on
// the fourteen tools that only read, annotations {"readOnlyHint": true}; in
// its fixed order. The policy is never part of it.
Json queen_mcp_tools();
bool catalogue_has_tool(const Json& catalogue, std::string_view name);

// The folder authority at which the page lets a call go unasked.
enum class AuthorityLevel : uint8_t { observe, organise, execute };

// One entry's "policy": {"callers": [...], "asksFirst", "permit", "level"},
// and "unaskedOrder" on the tools her agent uses unasked.
struct ToolPolicy {
  std::string name;
  // "queen", "worker", "lead", "external" (caller_kind_text's names). The
  // Orchestrator is named on every tool: the gate lets her call them all.
  std::vector<CallerKind> callers;
  // When the person wants to approve starts, ends and messages, her agent
  // asks before the call (the tool is not among those it may use unasked).
  bool asks_first = true;
  // Her permit hook asks the page whether the folder lets the call through.
  bool permit = false;
  // The level from which the folder lets the call go without asking; none
  // when no level does (the call is the person's, or the tool decides).
  std::optional<AuthorityLevel> level;
  // Where a tool her agent uses unasked stands in the list of them, in the
  // order her brief introduces them (1 first); 0 on a tool she asks for.
  uint32_t unasked_order = 0;

  bool open_to(CallerKind kind) const;
};

// The policies of a catalogue's entries in its order. An entry whose policy
// does not read gets the narrowest one (the Orchestrator only, asked first,
// no permit, no level) and a sentence in errors.
struct ToolPolicies {
  std::vector<ToolPolicy> list;
  std::vector<std::string> errors;
};
ToolPolicies read_tool_policies(const Json& catalogue);

// The application's catalogue's policies, read once.
const std::vector<ToolPolicy>& queen_tool_policies();
// The named tool's policy; none for a name the catalogue lacks.
const ToolPolicy* queen_tool_policy(std::string_view name);
// The tools her agent uses unasked, in their unaskedOrder.
std::vector<std::string> queen_unasked_tools();
// What did not read in the application's catalogue's policies.
const std::vector<std::string>& tool_policy_errors();

std::string_view authority_level_text(AuthorityLevel level);

}  // namespace ondrel
