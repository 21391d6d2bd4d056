/*
 * Builds the arguments for a Claude session and, separately, the shell commands that start or
 * resume three other terminal agents. For Claude, agent_args_line picks either a role's full
 * argument list or a plain one, then adds the gateway and system prompt text and quotes the
 * result. Models, efforts and modes are checked against fixed rules, and a value that fails is
 * left out or replaced by the role's, without an error. Prompt pieces gather under one
 * --append-system-prompt flag, so the order of the steps sets the order of the text.
 */
#include "features/launch/agent_args.hpp"

#include <array>

#include "base/text.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/claude_tools/claude_tools.hpp"
#include "features/launch/profiles.hpp"
#include "features/remote/shell_text.hpp"
#include "features/roles/brief.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

// The build computer named when the caller names none.
constexpr std::string_view kDefaultBuildHost = "build";

bool usable_model(const std::optional<std::string>& m) {
  if (!m || m->empty() || m->size() > 64) return false;
  for (char c : *m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-./:[]_").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool usable_effort(const std::optional<std::string>& e) {
  return e && (*e == "low" || *e == "medium" || *e == "high" || *e == "xhigh" || *e == "max");
}

bool requested_mode(const std::optional<std::string>& p) { return p && (*p == "auto" || *p == "default"); }

// Differs from requested_mode: a role may say "plan" but not "default", and a caller the reverse.
bool role_mode(std::string_view p) { return p == "plan" || p == "auto" || p == "acceptEdits" || p == "dontAsk"; }

// Entries of at most 200 bytes, not blank, without line breaks or commas.
std::string usable_tool_list(const std::vector<std::string>& entries) {
  std::string out;
  bool first = true;
  for (const auto& e : entries) {
    // A comma separates entries in the result, so an entry holding one would read as two. Kept
    // entries are not trimmed: "Read", " ", "Edit" gives "Read,Edit".
    if (e.size() > 200 || text::trim(e).empty() || e.find_first_of("\n\r,") != std::string::npos) continue;
    out += (first ? "" : ",") + e;
    first = false;
  }
  return out;
}

// Joins the text to the existing prompt after a blank line, or adds the flag if there is none. The
// bound i + 1 keeps a flag in last place, with no value after it, from matching.
void append_to_prompt(std::vector<std::string>& args, const std::string& text) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--append-system-prompt") {
      args[i + 1] += "\n\n" + text;
      return;
    }
  }
  args.push_back("--append-system-prompt");
  args.push_back(text);
}

// resume is a whole shell command, while program is the bare name to which a prompt can be added.
struct TuiAgent {
  const char* id;
  const char* program;
  const char* resume;
};
constexpr std::array<TuiAgent, 3> kTuiAgents{{{"codex", "codex", "codex resume --last"},
                                              {"cursor", "cursor-agent", "cursor-agent resume"},
                                              {"aider", "aider", "aider --restore-chat-history"}}};

}  // namespace

std::vector<std::string> claude_launch_args(const std::optional<std::string>& model,
                                            const std::optional<std::string>& effort) {
  std::vector<std::string> out;
  if (usable_model(model))
    if (auto claude = agent_driver_lookup("claude"); claude && !claude->launch.model_args.empty())
      for (auto& w : expand_model_placeholder(claude->launch.model_args, *model)) out.push_back(std::move(w));
  if (usable_effort(effort)) {
    out.push_back("--effort");
    out.push_back(*effort);
  }
  return out;
}

std::vector<std::string> permission_mode_args(const std::optional<std::string>& permission) {
  if (!requested_mode(permission)) return {};
  return {"--permission-mode", *permission};
}

// The caller's mode wins over the role's. With "plan" asked and a role set to "acceptEdits", the
// answer is "acceptEdits", since callers may only ask for "auto" or "default".
std::optional<std::string> session_permission_mode(const std::optional<std::string>& permission,
                                                   const std::optional<Role>& role) {
  if (requested_mode(permission)) return permission;
  if (role && role_mode(role->permission)) return role->permission;
  return std::nullopt;
}

std::vector<std::string> worker_cli_args(const Role& role, const std::optional<std::string>& model,
                                         const std::optional<std::string>& effort,
                                         const std::optional<std::string>& permission, const std::string& brief,
                                         const std::set<std::string>& unknown_tools) {
  // The role's own values are checked again inside claude_launch_args, so an unusable one yields
  // no flag.
  auto out = claude_launch_args(usable_model(model) ? model : std::optional<std::string>(role.model),
                                usable_effort(effort) ? effort : std::optional<std::string>(role.effort));
  if (auto mode = session_permission_mode(permission, role)) {
    out.push_back("--permission-mode");
    out.push_back(*mode);
  }
  if (!role.allow.empty()) {
    out.push_back("--allowedTools");
    out.push_back(usable_tool_list(role.allow));
  }
  if (auto deny = claude_tools::known_rules(role.deny, unknown_tools); !deny.empty()) {
    out.push_back("--disallowedTools");
    out.push_back(usable_tool_list(deny));
  }
  // The brief must stay the last argument, because agent_args_line adds the build host note to
  // args.back().
  out.push_back("--append-system-prompt");
  out.push_back(brief);
  return out;
}

void append_system_prompt_args(std::vector<std::string>& args, const std::optional<std::string>& text) {
  if (text && !text->empty()) append_to_prompt(args, *text);
}

void append_gateway_prompt_args(std::vector<std::string>& args) { append_to_prompt(args, kGatewayPrompt); }

std::string joined_args(const std::vector<std::string>& args, bool windows) { return quoted_arg_list(args, windows); }

std::string host_pool_note(std::string_view build_host) {
  std::string host(text::trim(build_host));
  // White space alone counts as no name: "  " gives "build", and " ci " gives "ci".
  if (host.empty()) host = kDefaultBuildHost;
  return build_host_paragraph(host);
}

std::string agent_args_line(const AgentArgsRequest& r) {
  std::vector<std::string> args;
  std::optional<Role> found;
  // An id that find_role does not know is treated like no role, and the plain arguments are used.
  if (r.role && !r.role->empty()) found = find_role(r.data_dir, *r.role);
  if (found) {
    SessionRole session = role_for_session(*found, r.model, r.keep_role_model);
    args = worker_cli_args(session.role, session.model_choice, r.effort, r.permission,
                           role_brief_text(session.role, r.brief, std::nullopt), r.unknown_tools);
    // The brief that includes the task replaces the whole prompt value, so this must run before
    // the host note and later texts are added, or they would be lost.
    if (r.task) {
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--append-system-prompt") {
          args[i + 1] = role_brief_text(session.role, r.brief, r.task);
          break;
        }
      }
    }
    if (r.build_host && !args.empty()) args.back() += "\n\n" + host_pool_note(*r.build_host);
  } else {
    args = claude_launch_args(r.model, r.effort);
    for (auto& w : permission_mode_args(r.permission)) args.push_back(std::move(w));
  }
  if (r.gateway) append_gateway_prompt_args(args);
  append_system_prompt_args(args, r.system_prompt);
  return joined_args(args, r.windows);
}

// Returns the start command and the resume command, or nothing for an id outside the table. Both
// end in a login shell, so the terminal stays open after the agent exits. With resume set, the
// prompt is ignored and both are the same.
std::optional<std::pair<std::string, std::string>> agent_resume_command(std::string_view tui,
                                                                        const std::optional<std::string>& prompt,
                                                                        bool resume) {
  const TuiAgent* agent = nullptr;
  for (const auto& a : kTuiAgents)
    if (tui == a.id) agent = &a;
  if (!agent) return std::nullopt;
  // A prompt of white space alone is none; any other goes in as it was given.
  std::optional<std::string> text;
  if (prompt && !text::trim(*prompt).empty()) text = *prompt;
  std::string start;
  if (resume) start = agent->resume;
  else if (!text) start = agent->program;
  else if (tui == "aider") start = "aider --message=" + quote_shell_arg(*text) + "; " + agent->resume;
  else {
    std::string p = *text;
    // A cursor prompt without any white space gets a trailing space, so "status" is passed as
    // "status ".
    if (tui == "cursor") {
      bool blank = false;
      for (size_t i = 0; i < p.size();)
        if (text::is_unicode_space(text::next_code_point(p, i))) blank = true;
      if (!blank) p += ' ';
    }
    // The -- ends the options, so a prompt such as "-v" is taken as text.
    start = std::string(agent->program) + " -- " + quote_shell_arg(p);
  }
  return std::pair(start + "; exec bash -l", std::string(agent->resume) + "; exec bash -l");
}

}  // namespace ondrel
