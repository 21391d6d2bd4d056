/*
 * Applies the app's rules to sessions that queen_agent_lookup knows as the Orchestrator's.
 * queen_mcp_server prepares her tool server; permission requests, commands and tool calls then
 * pass through a check of their own, and queen_session_registration follows her start and end. For
 * the permission check an empty answer means no automatic consent, whereas for the command check
 * and the tool gate it means go on, and a string is the refusal. The tool gate can block its
 * caller while it waits for the person, with gate_summary supplying the text shown.
 */
#include "features/orchestrator/queen_agent.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/queen/catalogue.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string string_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_space(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (text::is_unicode_space(text::next_code_point(s, i))) return true;
  return false;
}

const Json& own_tools() {
  static const Json* tools = new Json(queen_mcp_tools());
  return *tools;
}

// A word as the shell would see its program: quotes around it or inside it
// do not change the name it runs.
std::string unquoted(std::string_view word) {
  std::string out;
  for (char c : word)
    if (c != '\'' && c != '"' && c != '\\') out += c;
  return out;
}

// Example: /usr/bin/"Git" loses its quotes, then its folder, then its capital, and compares as
// git.
std::string program_name(std::string_view word) {
  std::string w = unquoted(word);
  if (size_t slash = w.rfind('/'); slash != std::string::npos) w = w.substr(slash + 1);
  return text::ascii_lower(w);
}

std::vector<std::string> words_of(std::string_view piece) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < piece.size();) {
    const size_t at = i;
    if (text::is_unicode_space(text::next_code_point(piece, i))) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(piece.substr(at, i - at));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::expected<McpServerSpec, Failure> queen_mcp_server(const std::string& session) {
  auto context = launch_context();
  if (!context) return std::unexpected(std::string(kOrchestratorFolderRefusal));
  auto written = TRY(write_queen_mcp_config(context->mcp_path, session));
  std::error_code ec;
  // The link names the running executable, however it was started, so the agent launches this same
  // program in its mcp mode.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  return McpServerSpec{"cloud", exe.string(), {"mcp", "--config", written.string()}, {}};
}

std::optional<std::string> queen_acp_permission(const std::string& session, const Json& params) {
  if (!queen_agent_lookup(session)) return std::nullopt;
  if (!params.is_object() || !params.contains("toolCall") || !params["toolCall"].is_object()) return std::nullopt;
  const Json& call = params["toolCall"];
  // A kind that runs or changes things is not allowed automatically, even when the title names one
  // of her tools.
  if (auto kind = call.find("kind"); kind != call.end() && kind->is_string()) {
    const std::string k = kind->get<std::string>();
    if (k == "execute" || k == "delete" || k == "edit" || k == "move") return std::nullopt;
  }
  auto title_it = call.find("title");
  if (title_it == call.end() || !title_it->is_string()) return std::nullopt;
  std::string_view title = text::trim(title_it->get_ref<const std::string&>());
  std::string name(title);
  // A title may carry its server in parentheses: "cloud_tasks (cloud)" leaves the name
  // cloud_tasks, while a remark without "cloud" ends with no consent.
  if (size_t open = title.find(" ("); open != std::string_view::npos) {
    std::string_view after = title.substr(open + 2);
    if (!after.ends_with(")") || text::ascii_lower(after).find("cloud") == std::string::npos) return std::nullopt;
    name = std::string(text::trim(title.substr(0, open)));
  }
  if (name.empty() || has_space(name)) return std::nullopt;
  std::vector<std::string> candidates{name};
  // The name is tried as it stands and without a prefix it starts with: mcp__cloud__cloud_tasks
  // adds cloud_tasks, and one catalogue match is enough.
  for (std::string_view prefix : {"mcp__cloud__", "cloud__", "cloud.", "cloud/", "cloud:", "cloud_"})
    if (name.starts_with(prefix)) candidates.push_back(name.substr(prefix.size()));
  const bool own = std::any_of(candidates.begin(), candidates.end(),
                               [](const std::string& c) { return catalogue_has_tool(own_tools(), c); });
  if (!own) return std::nullopt;
  auto options = params.find("options");
  if (options == params.end() || !options->is_array()) return std::nullopt;
  // The outer loop runs over the kinds, so a one-time consent is chosen before a lasting one
  // whatever the list's order; a match without a string optionId ends the search with none.
  for (const char* kind : {"allow_once", "allow_always"})
    for (const auto& o : *options)
      if (string_of(o, "kind") == kind) {
        auto id = o.find("optionId");
        if (id != o.end() && id->is_string()) return id->get<std::string>();
        return std::nullopt;
      }
  return std::nullopt;
}

std::optional<std::string> queen_command_check(const std::string& session, const std::vector<std::string>& words) {
  if (!queen_agent_lookup(session)) return std::nullopt;
  // Words are joined and cut again at shell separators, since one word can hold a script: sh, -c,
  // "cd x && git init" gives the pieces "sh -c cd x ", an empty one and " git init", of which the
  // last is refused.
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  std::vector<std::string> pieces{""};
  for (char c : joined) {
    if (c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '|' || c == '`') pieces.emplace_back();
    else pieces.back() += c;
  }
  static const std::array<std::string_view, 8> kWithValue = {
      "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env", "--super-prefix"};
  for (const auto& piece : pieces) {
    const auto ws = words_of(piece);
    // The program need not be the first word, as in env git init, so the scan goes on through the
    // whole piece.
    for (size_t i = 0; i < ws.size(); ++i) {
      const std::string program = program_name(ws[i]);
      if (program == "git") {
        for (size_t j = i + 1; j < ws.size(); ++j) {
          const std::string w = unquoted(ws[j]);
          if (w.starts_with("-")) {
            // The next word is the option's value: in git -C init status the word init is a
            // folder, and status is the subcommand.
            if (among(kWithValue, w)) ++j;
            continue;
          }
          if (w == "init") return "Not in the Rovur's folder: no git repository there (her memory stays private).";
          break;
        }
      } else if (program == "ondrel") {
        std::vector<std::string> plain;
        for (size_t j = i + 1; j < ws.size(); ++j) {
          const std::string w = unquoted(ws[j]);
          if (!w.starts_with("-")) plain.push_back(w);
        }
        if (plain.size() >= 2 && plain[0] == "cloud" &&
            (plain[1] == "connect" || plain[1] == "sync" || plain[1] == "link"))
          return "Not in the Rovur's folder: only the person links it to a vault (Settings \u203a Rovur's memory).";
      }
    }
  }
  return std::nullopt;
}

std::string gate_summary(const Json& args) {
  std::string out;
  for (const char* key :
       {"name", "session", "conversation", "project", "cwd", "folder", "role", "title", "prompt", "text"}) {
    const std::string value = string_of(args, key);
    std::string_view t = text::trim(value);
    if (t.empty()) continue;
    t = t.substr(0, t.find('\n'));
    std::string piece(t);
    // Counts characters, not bytes, through text::first_chars: 250 become 199 and an ellipsis, 200
    // in all.
    if (text::first_chars(piece, 200).size() < piece.size()) piece = text::first_chars(piece, 199) + "\u2026";
    out += (out.empty() ? "" : " \u00b7 ") + piece;
  }
  return out;
}

std::optional<std::string> queen_agent_tool_call(const std::string& session, const std::string& tool, const Json& args,
                                                 const QueenGateIo& io) {
  const auto queen = queen_agent_lookup(session);
  if (!queen) {
    // An unknown session passes while no agent conversation runs or when it is the terminal
    // Orchestrator; otherwise it is refused.
    if (!queen_agents_running() || is_terminal_queen(session)) return std::nullopt;
    return "This call does not come from a Rovur conversation of this app.";
  }
  // A message carrying answers goes on unasked; "answers": null counts as none.
  if (tool == "cloud_message_session" && args.is_object() && args.contains("answers") && !args["answers"].is_null())
    return std::nullopt;
  if (!queen->ask_first) return std::nullopt;
  if (is_unasked_queen_tool(tool)) return std::nullopt;
  // A tool the permit may let through asks the page first: the folder's
  // authority may spare the person the card.
  const ToolPolicy* policy = queen_tool_policy(tool);
  if (policy && policy->permit && io.ask_permit) {
    // Just an explicit true spares the card: an error, a non-object or a missing "allow" falls
    // through to the question.
    auto answer = io.ask_permit(Json{{"tool", tool}, {"args", args}, {"ws_session", session}});
    if (answer && answer->is_object() && answer->value("allow", Json(false)) == true) return std::nullopt;
  }
  // Opened before the event goes out, so an answer that comes at once finds its question.
  GateQuestion q = open_gate_question(session);
  Json event{{"type", "needs_permission"},
             {"request_id", q.id},
             {"tool", tool},
             {"detail", gate_summary(args)},
             {"input", args},
             {"options", Json::array({{{"id", "allow"}, {"label", "Allow"}, {"kind", "allow_once"}},
                                      {{"id", "deny"}, {"label", "Deny"}, {"kind", "reject_once"}}})}};
  Json envelope{{"ws_session", session}, {"agent_session_id", nullptr},      {"agent", queen->agent}, {"driver", "acp"},
                {"event", event},        {"raw", Json{{"cloud_gate", tool}}}};
  if (io.emit_agent_event) io.emit_agent_event(envelope);
  // Blocks this thread for up to io.wait, 540 seconds unless set otherwise; the question is then
  // closed whether or not it was answered.
  const bool answered = q.answer.wait_for(io.wait) == std::future_status::ready;
  close_gate_question(q.id);
  if (!answered) return "The person did not answer in time; nothing was done.";
  bool allowed = false;
  // A promise dropped without a value makes the future ready and get() throw, which counts as no
  // answer.
  try {
    allowed = q.answer.get();
  } catch (const std::future_error&) {
    return "The person did not answer in time; nothing was done.";
  }
  if (allowed) return std::nullopt;
  return "The person declined this action.";
}

void queen_session_registration(const std::string& session, QueenSessionEvent event, bool queen) {
  if (!is_queen_registration_id(session)) {
    if (event == QueenSessionEvent::started && queen)
      queen_reg_note(RegistrationNote{session, std::nullopt, RegistrationState::failed,
                                      "the session id is not one Ondrel takes", std::nullopt});
    return;
  }
  bool changed = false;
  switch (event) {
    case QueenSessionEvent::started:
      if (queen) {
        queen_reg_update(session, std::nullopt, "Rovur");
        changed = true;
      } else {
        // An id that starts as another kind of session must not keep a registration from before.
        changed = queen_reg_forget(session, ForgetFilter::every_host());
      }
      break;
    case QueenSessionEvent::failed:
      // A start registers her without a host, so a failed one withdraws just that entry and leaves
      // those on hosts.
      changed = queen_reg_forget(session, queen ? ForgetFilter::on(std::nullopt) : ForgetFilter::every_host());
      break;
    case QueenSessionEvent::ended:
      if (queen) changed = queen_reg_forget(session, ForgetFilter::every_host());
      break;
  }
  if (changed) queen_reg_wake();
}

}  // namespace ondrel
