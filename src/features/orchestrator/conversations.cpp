/*
 * Prepares what an Orchestrator conversation starts with: a config pointing it at a loopback MCP
 * endpoint, and the command-line options for its model, prompt and tools. The base config is
 * written first, with the port and token in its URL. Each conversation then gets its own copy
 * beside it, carrying its session id in a header, and making that copy also records the session's
 * kind in the caller registry. The options are built separately and share no state with the config
 * functions.
 */
#include "features/orchestrator/conversations.hpp"

#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "features/orchestrator/queen.hpp"
#include "features/queen/catalogue.hpp"
#include "features/remote/shell_text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisallowed = "Edit,Write,MultiEdit,NotebookEdit,Agent,Task";

// Accepts 1 to 64 bytes of the listed ASCII characters, so "a/b:1[x]" passes while a name with a
// space or a quote does not. What a rejected name leads to is decided in queen_agent_args.
bool acceptable_model(std::string_view m) {
  if (m.empty() || m.size() > 64) return false;
  for (char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// A tool the catalogue has no policy for answers false, just like one that asks first.
bool is_unasked_queen_tool(std::string_view tool) {
  const ToolPolicy* policy = queen_tool_policy(tool);
  return policy && !policy->asks_first;
}

// The token is part of the URL, hence the owner-only mode. write_queen_mcp_config looks for this
// same mcpServers.cloud shape, so the two must change together.
std::expected<void, Failure> queen_mcp_config(const fs::path& path, uint16_t port, std::string_view hook_token) {
  Json cloud = Json::object();
  cloud["type"] = "http";
  cloud["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + std::string(hook_token);
  Json doc = {{"mcpServers", {{"cloud", cloud}}}};
  return write_file_atomic(path, json::dump(doc, 2), {.mode = 0600, .sync_file = true});
}

// Besides checking the id, this registers a queen or worker session under its kind unless the
// registry already has it so. Other kinds get the id check alone.
std::expected<void, std::string> validate_session_id(std::string_view session, CallerKind kind,
                                                     CallerRegistry& registry) {
  if (!is_valid_conversation_id(session)) return std::unexpected("invalid session id");
  if (kind != CallerKind::queen && kind != CallerKind::worker) return {};
  if (registry.equipped_kind(session) == kind) return {};
  registry.equip_session(session, kind);
  return {};
}

std::expected<fs::path, Failure> write_queen_mcp_config(const fs::path& queen_mcp_path, std::string_view session,
                                                        CallerRegistry& registry) {
  if (!is_valid_conversation_id(session)) return std::unexpected("invalid session id");
  auto text = read_file(queen_mcp_path);
  if (!text) {
    // A folder opens but does not read: the system's word for that.
    std::error_code ec;
    const int err = text.error() == EINVAL && fs::is_directory(queen_mcp_path, ec) ? EISDIR : text.error();
    return std::unexpected(system_failure(err, std::strerror(err)));
  }
  auto doc = TRY(json::parse(*text));
  if (!doc.is_object() || !doc.contains("mcpServers") || !doc["mcpServers"].is_object() ||
      !doc["mcpServers"].contains("cloud") || !doc["mcpServers"]["cloud"].is_object())
    return std::unexpected("the Orchestrator's MCP config has no cloud server");
  // Registration waits until the base config has parsed and shown its cloud server, so a malformed
  // file registers nothing.
  TRY(validate_session_id(session, CallerKind::queen, registry));
  // Only the copy gets this header, and any headers the base config held are replaced, not merged.
  doc["mcpServers"]["cloud"]["headers"] = Json{{"X-WS-Session", std::string(session)}};
  if (!queen_mcp_path.has_parent_path()) return std::unexpected("no config dir");
  const fs::path target = queen_mcp_path.parent_path() / ("queen-mcp-" + std::string(session) + ".json");
  // A temporary file that was written stays behind when a later step fails.
  TRY(write_file_atomic(target, json::dump(doc, 2),
                        {.mode = 0600,
                         .mode_exact = true,
                         .sync_file = true,
                         .hidden_temp = true,
                         .temp_kept_when_rename_fails = true,
                         .temp_kept_when_write_fails = true}));
  return target;
}

// Borrows the end of kQueenModelRefusal, so that constant must keep the phrase searched for here:
// without it find gives npos and substr throws.
std::string queen_model_refusal(std::optional<std::string_view> reason) {
  std::string out = "The Orchestrator runs on a model from Ondrel, and Ondrel cannot serve it for this conversation";
  if (reason) out += " (" + std::string(*reason) + ")";
  std::string_view tail = kQueenModelRefusal;
  return out + std::string(tail.substr(tail.find(", so it did not start")));
}

std::expected<std::string, std::string> queen_agent_args(const QueenArgsRequest& r) {
  const std::string model = r.model ? std::string(text::trim(*r.model)) : std::string();
  std::string chosen;
  if (model.empty()) {
    // With no model named, either Ondrel flag is a contradiction and is refused; only a plain
    // request gets the default.
    if (r.model_from_ondrel || r.ondrel_serves_model) return std::unexpected(std::string(kQueenModelRefusal));
    chosen = kQueenDefaultModel;
  } else if (!r.model_from_ondrel) {
    if (r.ondrel_serves_model) return std::unexpected(std::string(kQueenModelRefusal));
    // A malformed name falls back to the default here, whereas one that should come from Ondrel is
    // refused below and never swapped for another model.
    chosen = acceptable_model(model) ? model : std::string(kQueenDefaultModel);
  } else {
    if (!r.ondrel_serves_model || !acceptable_model(model)) return std::unexpected(std::string(kQueenModelRefusal));
    chosen = model;
  }
  std::string allowed;
  if (r.restricted) {
    // Which tools go unasked, and their order (that of her brief: reading
    // before organising, her own conversations and budget last), is the
    // catalogue's.
    for (const auto& name : queen_unasked_tools())
      allowed += (allowed.empty() ? "" : ",") + std::string("mcp__cloud__") + name;
  } else {
    allowed = "mcp__cloud";
  }
  const auto q = [&](std::string_view v) { return quote_shell_arg(v, r.windows_quoting); };
  // Each option brings its own leading space, so the result can be appended straight to a command.
  std::string out;
  if (r.strict) out += " --strict-mcp-config";
  out += " --model " + q(chosen);
  out += " --effort medium";
  out += " --append-system-prompt " + q(queen_system_prompt());
  out += " --allowedTools " + q(allowed);
  out += " --disallowedTools " + q(kDisallowed);
  return out;
}

}  // namespace ondrel
