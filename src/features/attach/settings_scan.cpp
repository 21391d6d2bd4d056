#include "features/attach/settings_scan.hpp"

#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/attach/claude_config.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

const Json* at_pointer(const Json* v, std::initializer_list<std::string_view> path) {
  if (!v) return nullptr;
  for (auto key : path) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// A non-blank text at the path, trimmed.
std::optional<std::string> filled_text(const std::optional<Json>& doc, std::initializer_list<std::string_view> path) {
  const Json* v = at_pointer(doc ? &*doc : nullptr, path);
  if (!v || !v->is_string()) return std::nullopt;
  auto t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool names_companion_server(const Json* servers) {
  return servers && servers->is_object() && servers->contains("ondrel");
}

void add_hooks(const std::optional<Json>& scope, SettingsScan& scan) {
  const Json* hooks = at_pointer(scope ? &*scope : nullptr, {"hooks"});
  if (!hooks || !hooks->is_object()) return;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      std::string matcher;
      const Json* entries = nullptr;
      if (group.is_object()) {
        if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
        if (auto h = group.find("hooks"); h != group.end() && h->is_array()) entries = &*h;
      }
      if (!entries) continue;
      for (const auto& hook : *entries) {
        const Json* command = hook.is_object() && hook.contains("command") ? &hook["command"] : nullptr;
        if (!command || !command->is_string()) continue;
        auto kind = ondrel_hook_kind(command->get_ref<const std::string&>());
        if (!kind) continue;
        auto& tools = scan.hooks[event + " " + *kind];
        auto m = text::trim(matcher);
        if (m.empty() || m == "*" || m == ".*") {
          tools.insert(".*");
        } else {
          for (size_t start = 0; start <= m.size();) {
            size_t bar = m.find('|', start);
            if (bar == std::string_view::npos) bar = m.size();
            if (auto tool = text::trim(m.substr(start, bar - start)); !tool.empty()) tools.emplace(tool);
            start = bar + 1;
          }
        }
        scan.kinds.insert(*kind);
      }
    }
  }
}

}  // namespace

std::optional<std::string> ondrel_hook_kind(std::string_view command) {
  auto program_is_companion = [](std::string_view program) {
    if (auto slash = program.find_last_of("/\\"); slash != std::string_view::npos) program = program.substr(slash + 1);
    return program == "ondrel" || program == "ondrel.exe";
  };
  auto at = command.find(" hook ");
  if (at == std::string_view::npos) return std::nullopt;
  if (!program_is_companion(text::trim(command.substr(0, at)))) return std::nullopt;
  return std::string(text::trim(command.substr(at + 1)));
}

SettingsScan scan_claude_settings(const SettingsScopes& scopes, std::string_view folder) {
  SettingsScan scan;
  for (const auto* scope : {&scopes.user, &scopes.project, &scopes.local}) {
    if (auto url = filled_text(*scope, {"env", "ANTHROPIC_BASE_URL"})) scan.base_url = std::move(url);
    if (filled_text(*scope, {"env", "ANTHROPIC_CUSTOM_HEADERS"})) scan.custom_headers = true;
    add_hooks(*scope, scan);
  }
  const ClaudeJsonServers* state = scopes.state.get();
  bool in_project = false;
  if (state)
    if (auto it = state->projects.find(std::string(folder)); it != state->projects.end())
      in_project = it->second.contains("ondrel");
  if (state && state->user.contains("ondrel")) scan.mcp_scope = "user";
  else if (in_project) scan.mcp_scope = "local";
  else if (names_companion_server(at_pointer(scopes.folder_mcp ? &*scopes.folder_mcp : nullptr, {"mcpServers"})))
    scan.mcp_scope = "project";
  return scan;
}

SettingsScan read_claude_settings_scopes(const fs::path& claude_dir, const fs::path& state_file,
                                         const fs::path& folder) {
  SettingsScopes scopes;
  auto object = [](std::optional<Json> v) { return v && v->is_object() ? std::move(v) : std::nullopt; };
  scopes.user = object(read_json_file(claude_dir / "settings.json"));
  // The project's files come with whatever repository was cloned.
  scopes.project = object(read_json_file(folder / ".claude" / "settings.json", kProjectFileLimit));
  scopes.local = object(read_json_file(folder / ".claude" / "settings.local.json", kProjectFileLimit));
  scopes.folder_mcp = object(read_json_file(folder / ".mcp.json", kProjectFileLimit));
  scopes.state = read_json_cached_by_mtime(state_file);
  return scan_claude_settings(scopes, folder.string());
}

SettingsScan check_agent_settings_hooks(std::optional<Json> user, std::optional<Json> project,
                                        std::optional<Json> local, const std::optional<std::string>& claude_json_text,
                                        const std::optional<std::string>& mcp_json_text, std::string_view folder) {
  auto object_of = [](const std::optional<std::string>& t) -> std::optional<Json> {
    if (!t) return std::nullopt;
    auto v = json::parse(*t);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
  };
  SettingsScopes scopes;
  scopes.user = std::move(user);
  scopes.project = std::move(project);
  scopes.local = std::move(local);
  scopes.folder_mcp = object_of(mcp_json_text);
  if (claude_json_text)
    if (auto servers = read_claude_json_servers(*claude_json_text))
      scopes.state = std::make_shared<const ClaudeJsonServers>(std::move(*servers));
  return scan_claude_settings(scopes, folder);
}

fs::path claude_json_path() {
  // Unlike the folder trust's file, an empty CLAUDE_CONFIG_DIR counts as unset.
  if (auto dir = text::env_text("CLAUDE_CONFIG_DIR"); dir && !dir->empty()) return fs::path(*dir) / ".claude.json";
  return fs::path(text::env_text("HOME").value_or("")) / ".claude.json";
}

}  // namespace ondrel
