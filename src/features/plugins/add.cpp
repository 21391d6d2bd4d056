#include "features/plugins/add.hpp"

#include <algorithm>
#include <mutex>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/plugins/codex.hpp"
#include "features/plugins/edit.hpp"
#include "features/plugins/records.hpp"
#include "features/plugins/rows.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace {

std::string trimmed_string(const Json& spec, const char* key) {
  auto it = spec.find(key);
  return it != spec.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : "";
}

Pairs read_pairs(const Json& spec, const char* key) {
  Pairs out;
  auto it = spec.find(key);
  if (it == spec.end() || !it->is_array()) return out;
  for (const auto& p : *it)
    if (p.is_array() && p.size() == 2 && p[0].is_string() && p[1].is_string())
      out.emplace_back(std::string(trim(p[0].get_ref<const std::string&>())), p[1].get<std::string>());
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (is_control(next_code_point(s, i))) return true;
  return false;
}

// ASCII classes only: the toolkit sets the locale from the environment, and
// a single-byte locale would count bytes above 127 as letters.
bool all_of_chars(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

bool is_env_name(std::string_view s) {
  return !s.empty() && s.size() <= 128 && !(s[0] >= '0' && s[0] <= '9') && all_of_chars(s, "_");
}

std::expected<void, std::string> check_form(const std::string& agent, const ServerSpec& s) {
  if (s.transport != "stdio" && s.transport != "http" && s.transport != "sse")
    return std::unexpected("transport: Pick how the agent talks to the server.");
  if (s.transport == "stdio") {
    if (s.command.empty()) return std::unexpected("command: Say which program starts the server.");
    if (s.command.size() > 1024 || has_control(s.command))
      return std::unexpected("command: The program is not a path or a name.");
    bool bad_arg = s.args.size() > 64 || std::any_of(s.args.begin(), s.args.end(), [](const std::string& a) {
                     return a.size() > 4096 || has_line_break(a);
                   });
    if (bad_arg) return std::unexpected("args: One argument per line, each on its own line.");
  } else if (!is_server_url(s.url)) {
    return std::unexpected("url: An address that starts with https:// or http://.");
  }
  for (const auto& [name, value] : s.env) {
    if (!is_env_name(name)) return std::unexpected("env: " + name + " is not a variable name (letters, digits and _).");
    if (has_line_break(value)) return std::unexpected("env: The value of " + name + " has a line break.");
  }
  for (const auto& [name, value] : s.headers) {
    if (name.empty() || name.size() > 128 || !all_of_chars(name, "-_"))
      return std::unexpected("headers: " + name + " is not a header name.");
    if (has_line_break(value)) return std::unexpected("headers: The value of " + name + " has a line break.");
  }
  if (agent == "codex" && s.transport == "sse")
    return std::unexpected("transport: Codex talks to stdio and HTTP servers only.");
  return {};
}

Json pairs_object(const Pairs& pairs) {
  Json o = Json::object();
  for (const auto& [k, v] : pairs) o[k] = v;
  return o;
}

}  // namespace

bool is_server_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host[0] == ':' || url.size() > 2048) return false;
  for (size_t i = 0; i < url.size();) {
    char32_t c = next_code_point(url, i);
    if (is_unicode_space(c) || is_control(c)) return false;
  }
  return true;
}

ServerSpec read_add_spec(const Json& spec) {
  ServerSpec s;
  if (!spec.is_object()) return s;
  s.transport = trimmed_string(spec, "transport");
  s.command = trimmed_string(spec, "command");
  s.url = trimmed_string(spec, "url");
  if (auto a = spec.find("args"); a != spec.end() && a->is_array())
    for (const auto& el : *a)
      if (el.is_string()) s.args.push_back(el.get<std::string>());
  s.env = read_pairs(spec, "env");
  s.headers = read_pairs(spec, "headers");
  return s;
}

Json json_entry_for(std::string_view agent, const ServerSpec& s) {
  Json e = Json::object();
  bool local = s.transport == "stdio";
  if (agent == "claude") e["type"] = s.transport;
  if (agent == "copilot") e["type"] = local ? std::string("local") : s.transport;
  if (local) {
    e["command"] = s.command;
    e["args"] = s.args;
    if (!s.env.empty()) e["env"] = pairs_object(s.env);
  } else {
    e[(agent == "gemini" || agent == "qwen") && s.transport == "http" ? "httpUrl" : "url"] = s.url;
    if (!s.headers.empty()) e["headers"] = pairs_object(s.headers);
  }
  if (agent == "copilot") e["tools"] = Json::array({"*"});
  return e;
}

std::expected<void, std::string> add_server(const ConfigPaths& paths,
                                            const std::optional<std::filesystem::path>& project,
                                            const std::string& agent, const std::string& scope, std::string name,
                                            const Json& spec_json) {
  name = std::string(trim(name));
  if (name.empty() || name.size() > 64 || !all_of_chars(name, "_-."))
    return std::unexpected("name: Letters, digits, _ - and . only, up to 64.");
  auto loc = TRY(server_location(paths, agent, scope, project));
  if (scope == "local" || scope == "project") {
    if (!project) return std::unexpected("Pick a project for a project server.");
    TRY(check_project_folder(paths.workspace_file, *project));
  }
  ServerSpec spec = read_add_spec(spec_json);
  TRY(check_form(agent, spec));
  std::lock_guard lock(plugins_lock());
  if (find_record(read_record_list(paths.records_dir / "disabled.json"),
                  server_record_key(agent, scope, project, name)))
    return std::unexpected("name: A turned-off server is named " + name + ". Turn it on or remove it first.");
  auto added = loc.toml ? edit_server_file(loc, codex_add_step(loc.file, render_codex_table(name, spec), name))
                        : add_server_to_file(loc, name, json_entry_for(agent, spec));
  if (!added) {
    if (added.error().code == ErrorCode::already_exists) return std::unexpected("name: " + added.error().sentence);
    return std::unexpected(added.error().sentence);
  }
  return {};
}

}  // namespace ondrel::plugins
