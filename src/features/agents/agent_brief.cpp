/*
 * Holds one brief per session id in a map under a mutex, from hold_agent_brief until
 * wrap_with_agent_brief takes it out or drop_agent_brief discards it. The text is put together
 * only at the time of wrapping, from the gateway prompt, the protocol note with the agent's name,
 * and the team rules.
 */
#include "features/agents/agent_brief.hpp"

#include <map>
#include <mutex>

#include "features/agents/agent_profiles.hpp"

namespace ondrel {

const char* const kGatewayPrompt =
    "Ondrel is your context gateway in this session (the ondrel MCP server, tools ctx_*; load a tool's schema with "
    "Tool Search when only its name is listed). Before anything else, join the agent bus: ctx_agent action register "
    "with your agent type and your role (the one your brief names, else worker), keep the agent_id it returns and "
    "pass it on every later ctx_agent call, then ctx_agent action read for your directives; when ctx_agent itself is "
    "not listed, call it through ctx_call with name ctx_agent. Then use Ondrel first: ctx_compose for a first look at "
    "a task before you read any file (pass the project folder as path); ctx_search (regex, symbol, semantic) instead "
    "of grep, rg or find; ctx_read with mode map or signatures for a file's shape and lines:N-M for a part, full only "
    "when you edit it; ctx_callgraph for who calls what before you change it. Keep what you learn: ctx_session with "
    "finding or decision for this task, ctx_knowledge remember for a decision or gotcha that lasts (recall it before "
    "you plan).";

namespace {

struct HeldBrief {
  std::string agent_id;
  std::optional<std::string> team_rules;
};

std::mutex g_mu;
// Made on first use and never deleted, so it stays valid even for calls made while static objects
// are destroyed at exit. Callers hold g_mu for as long as they use the map or an iterator into it.
std::map<std::string, HeldBrief>& held() {
  static auto* m = new std::map<std::string, HeldBrief>();
  return *m;
}

constexpr const char* kProtocolNote =
    "You run on {agent} over the Agent Client Protocol in the Ondrel app. This brief is part of your instructions: "
    "keep it for the whole conversation. Where the text above mentions Tool Search, use your agent's own way to list "
    "tools. Now answer the message below the brief.";

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

void hold_agent_brief(const std::string& session_id, const std::string& agent_id,
                      const std::optional<std::string>& team_rules) {
  std::lock_guard lk(g_mu);
  held()[session_id] = HeldBrief{agent_id, team_rules};
}

void drop_agent_brief(const std::string& session_id) {
  std::lock_guard lk(g_mu);
  held().erase(session_id);
}

std::string wrap_with_agent_brief(const std::string& session_id, const std::string& text) {
  HeldBrief brief;
  {
    std::lock_guard lk(g_mu);
    auto it = held().find(session_id);
    if (it == held().end()) return text;
    // Taken and erased under the same lock, so of two threads sending for one session only one
    // gets the brief; the other sends its text unchanged.
    brief = std::move(it->second);
    held().erase(it);
  }
  // Looked up after the lock is released; an id without a profile is shown as it is.
  auto profile = agent_driver_lookup(brief.agent_id);
  std::string name = profile ? profile->name : brief.agent_id;
  std::string body = replace_all(kProtocolNote, "{agent}", name);
  if (brief.team_rules && !brief.team_rules->empty()) body += "\n\n" + *brief.team_rules;
  // The user's text stays outside the tags and comes last, as the protocol note tells the agent to
  // answer the message below the brief.
  return "<cloud-brief>\n" + std::string(kGatewayPrompt) + "\n\n" + body + "\n</cloud-brief>\n\n" + text;
}

}  // namespace ondrel
