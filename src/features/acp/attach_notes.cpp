/*
 * Builds the texts that tell the user how an agent session is connected to Ondrel, as parts that
 * each hold a short state, an on flag and a reason. A first function fills a whole plan from plain
 * inputs; a second then edits that plan in place, replacing its hooks and governor parts and
 * sometimes its MCP part. The second must therefore run after the first, or its answers are
 * overwritten by the general ones. Nothing here probes the host or changes a setting: the result
 * rests on the arguments alone.
 */
#include "features/acp/attach_notes.hpp"

namespace ondrel::acp {

namespace {

// Takes the state text before the flag, while AttachPart is initialized with the flag first; keep
// the two orders apart when adding a field. The strings are taken by value and moved in.
AttachPart note(std::string value, bool on, std::string why) {
  return AttachPart{on, std::move(value), std::move(why), false};
}

}  // namespace

AttachPlan acp_attach_plan(const std::string& agent_id, const std::string& session_id, bool takes_mcp,
                           bool ondrel_found, const std::optional<KeyRoute>& key_route, bool client_calls) {
  AttachPlan p;
  p.agent = agent_id;
  p.mode = AttachMode::Hybrid;
  p.mode_why = "Replace applies to Claude Code sessions.";
  p.session_id = session_id;
  // A missing ondrel is reported only for an agent that takes MCP servers, since installing it
  // would not change this part for the others.
  if (takes_mcp && ondrel_found)
    p.mcp = note("Session", true, "The ondrel MCP server is handed to the agent in session/new.");
  else if (takes_mcp)
    p.mcp = note("Off", false, "ondrel was not found (login PATH). Install Ondrel, then restart the session.");
  else p.mcp = note("Off", false, "This agent takes no MCP servers from the app.");
  if (client_calls)
    p.calls = note("Instance", true,
                   "The agent's file reads, writes and terminals go through Ondrel client calls (client-calls/1): its "
                   "jail, policy and receipts. A refusal is the answer; nothing runs another way.");
  else
    p.calls = note("Refused", false,
                   "Ondrel: this host has no client calls (client-calls/1), so Ondrel does not read, write or run "
                   "anything for the agent. Update Ondrel, then restart the session.");
  // General answers for hooks and governor, which stand unless acp_hook_notes replaces them.
  p.hooks = note("Not here", false,
                 "This agent's hooks live in its own global config, which the app does not change. Only file and "
                 "terminal calls the agent makes through the app go through Ondrel; its built-in tools do not.");
  p.governor = note("Not here", false, "The governor runs in hooks.");
  // No route means that no key is mapped, which differs from a mapped key with via_proxy false:
  // the first gives "Not here", the second "Direct" and names the provider.
  if (!key_route)
    p.proxy = note("Not here", false,
                   "The agent keeps its own sign-in; only a key mapped in Settings \u203a Agents & models goes through "
                   "the Ondrel proxy.");
  else if (key_route->via_proxy)
    p.proxy = note(
        "Instance", true,
        "The " + key_route->provider +
            " key mapped to this agent goes through the Ondrel proxy (Settings \u203a Agents & models). This "
            "agent takes no per-session header from the app, so the proxy counts its calls for the host, "
            "not for this session.");
  else
    p.proxy = note("Direct", false,
                   "The " + key_route->provider +
                       " key mapped to this agent goes to the provider directly (no proxy route, or no Ondrel proxy "
                       "answered).");
  return p;
}

void acp_hook_notes(AttachPlan& plan, const std::string& name, const std::string& hook_kind,
                    const std::optional<std::string>& setup_key, const std::optional<std::string>& reported) {
  const std::string kind = hook_kind == "governor" ? "governor hooks" : "enforcement hook";
  const std::string init = setup_key ? "ondrel init --agent " + *setup_key : std::string();
  // An empty optional never equals "unsupported", so an absent report falls through to the next
  // branch. An empty hook_kind wins over any report, even "installed".
  if (hook_kind.empty() || reported == "unsupported") {
    // Only an MCP part that is on is reworded; one that is off keeps its reason from
    // acp_attach_plan.
    if (plan.mcp.on)
      plan.mcp = note("MCP only", true,
                      "Ondrel covers only the ondrel MCP server it gets in session/new. " + name +
                          "'s built-in tools (files, shell) run outside Ondrel.");
    plan.hooks = note("None", false, "Ondrel has no hooks for " + name + ": its built-in tools run outside Ondrel.");
    plan.governor = note("None", false, "The governor runs in hooks.");
  } else if (!reported) {
    plan.hooks = note("Not checked", false,
                      "Ondrel on this host cannot list agents yet. " + init + " sets up Ondrel's " + kind + " in " +
                          name + "'s own config.");
    plan.governor = note("Not checked", false, "The governor runs in hooks.");
  } else if (*reported == "installed") {
    // Even an "installed" report leaves the flag false, because hooks present in the config do not
    // prove that they run in ACP mode.
    plan.hooks = note("Not verified", false,
                      "Ondrel's " + kind + " are in " + name + "'s own config (" + init + "). Whether " + name +
                          " runs them in ACP mode is not verified.");
    if (hook_kind == "governor")
      plan.governor = note("Not verified", false,
                           name + "'s own config has Ondrel's governor setup; not verified in ACP mode.");
    else plan.governor = note("Off", false, "An enforcement hook only denies; there is no governor for this agent.");
  } else {
    // Any other reported text lands here, so a new report value reads as "Not set up" until it
    // gets its own branch.
    plan.hooks = note("Not set up", false,
                      init + " sets up Ondrel's " + kind + " in " + name +
                          "'s own config (whether they run in ACP mode is not verified).");
    plan.governor = note("Off", false, "The governor runs in hooks.");
  }
}

}  // namespace ondrel::acp
