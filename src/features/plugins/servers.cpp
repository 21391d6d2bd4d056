/*
 * Collects servers from several sources into one list of records. read_mcp_servers appends in a
 * fixed order: the configuration locations, the turned-off servers in disabled.json, the plugins,
 * then the application's own, and it does not merge duplicates. JSON entries all go through
 * spec_from_json_entry, while Codex's TOML has its own reader. Claude Code's file is parsed once
 * at the start, because it is a location itself and also holds the switches for the servers of a
 * project's own file.
 */
#include "features/plugins/servers.hpp"

#include <algorithm>
#include <system_error>

#include "base/failure.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/plugins/claude_file.hpp"
#include "features/plugins/codex.hpp"
#include "features/plugins/records.hpp"
#include "features/roles/roles.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace fs = std::filesystem;

namespace {

// Strings come out without quotes and other values as JSON text, so 8080 becomes "8080".
std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

Pairs pairs_of(const Json& obj) {
  Pairs out;
  if (!obj.is_object()) return out;
  for (const auto& [k, v] : obj.items()) out.emplace_back(k, value_text(v));
  return out;
}

// An empty or non-string value counts as absent, which lets the caller go on to its next key. The
// entry must be an object.
std::optional<std::string> address(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Claude Code's file once per read: its text, or the problem's sentence.
std::expected<std::optional<Json>, std::string> read_claude_file(const ConfigPaths& paths,
                                                                 const std::optional<fs::path>& project) {
  // There are three outcomes: an error, an empty optional when there is no text to read, and a
  // document. A blank file counts as an empty object, since parsing it would fail.
  auto text = TRY(read_config_text(paths.claude_json));
  if (!text) return std::optional<Json>();
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return std::optional<Json>(Json::object());
  // Projects are keyed by path, and a project reached through a link may be stored under either
  // spelling, so both are asked for. If resolving fails, only the given one is.
  std::vector<std::string> wanted;
  if (project) {
    std::error_code ec;
    if (auto canon = fs::canonical(*project, ec); !ec) wanted.push_back(folder_text(canon));
    wanted.push_back(folder_text(*project));
  }
  auto doc = read_claude_members(*text, wanted);
  if (!doc)
    return std::unexpected(tilde_display(paths.claude_json) + " does not read as JSON (" + doc.error() +
                           "); it was not changed.");
  return std::optional<Json>(std::move(*doc));
}

// The file is stored as display text, not as a path to open. The plugin and role fields stay unset
// here.
ServerRecord make_server_record(const ConfigLocation& loc, std::string name, ServerSpec spec, bool enabled,
                                bool editable, std::optional<std::string> lock) {
  ServerRecord r;
  r.agent = loc.agent;
  r.scope = loc.scope;
  r.name = std::move(name);
  r.file = tilde_display(loc.file);
  r.spec = std::move(spec);
  r.enabled = enabled;
  r.editable = editable;
  r.lock = std::move(lock);
  return r;
}

// Follows the keys down and answers null at the first one missing or not inside an object. The
// result points into doc, which must outlive it; no keys gives doc itself.
const Json* walk(const Json& doc, const std::vector<std::string>& keys) {
  const Json* cur = &doc;
  for (const auto& k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

void add_problem(McpServerView& view, const ConfigLocation& loc, const std::string& reason) {
  view.problems.push_back(
      Json{{"agent", loc.agent}, {"scope", loc.scope}, {"file", tilde_display(loc.file)}, {"reason", reason}});
}

// doc holds the servers, while claude is Claude Code's own file and is consulted only for project
// switches. The project must be set when a claude project location is passed.
void read_json_location(const ConfigLocation& loc, const Json& doc, const Json& claude,
                        const std::optional<fs::path>& project, McpServerView& view) {
  std::optional<std::string> lock = no_switch_text(loc.agent, loc.scope);
  std::vector<std::string> off;
  if (loc.agent == "claude" && loc.scope == "project") {
    auto key = find_claude_project_key(claude, *project);
    if (!key) {
      // Without a project entry there is no list of switches to read, so the servers are still
      // shown as on, but locked with this reason.
      lock = std::string(kNotOpenedYet);
    } else if (const Json* list = walk(claude, {"projects", *key, "disabledMcpjsonServers"});
               list && list->is_array()) {
      for (const auto& el : *list)
        if (el.is_string()) off.push_back(el.get<std::string>());
    }
  }
  const Json* table = walk(doc, loc.keys);
  // A file without a server table is normal and adds no problem.
  if (!table || !table->is_object()) return;
  for (const auto& [name, entry] : table->items()) {
    if (!entry.is_object()) continue;
    // The list of names is filled only for claude's project scope, so everywhere else this is
    // true.
    bool on = std::find(off.begin(), off.end(), name) == off.end();
    view.servers.push_back(make_server_record(loc, name, spec_from_json_entry(loc.agent, entry), on, true, lock));
  }
}

// A text that does not parse costs this location all its servers and leaves one problem entry in
// their place.
void read_codex_location(const ConfigLocation& loc, const std::string& text, McpServerView& view) {
  auto servers = read_codex_servers(text);
  if (!servers) {
    add_problem(view, loc, "It does not read as TOML; its servers are not shown and the app does not change it.");
    return;
  }
  for (auto& s : *servers) {
    std::optional<std::string> lock;
    if (!s.editable) lock = s.name + " is written inline in ~/.codex/config.toml; change it there.";
    view.servers.push_back(make_server_record(loc, s.name, std::move(s.spec), s.enabled, s.editable, lock));
  }
}

}  // namespace

// A command decides for stdio, whatever addresses the entry also has; only without one are the
// address keys and the type looked at. Something other than an object gives a blank spec with an
// empty transport.
ServerSpec spec_from_json_entry(std::string_view agent, const Json& entry) {
  ServerSpec s;
  if (!entry.is_object()) return s;
  std::optional<std::string> type;
  if (auto t = entry.find("type"); t != entry.end() && t->is_string()) type = ascii_lower(t->get<std::string>());
  // "environment" is read only when "env" is absent, not when it is merely empty.
  if (auto e = entry.find("env"); e != entry.end()) s.env = pairs_of(*e);
  else if (auto e2 = entry.find("environment"); e2 != entry.end()) s.env = pairs_of(*e2);
  if (auto h = entry.find("headers"); h != entry.end()) s.headers = pairs_of(*h);
  if (auto c = entry.find("command"); c != entry.end()) {
    if (c->is_string()) {
      s.command = c->get<std::string>();
    } else if (c->is_array()) {
      bool found = false;
      // In an array the first string is the program and later ones its arguments: ["npx", "-y",
      // "x"] gives npx with -y and x. The flag, rather than a test for an empty command, keeps an
      // empty first string in the program's place.
      for (const auto& el : *c) {
        if (!el.is_string()) continue;
        if (!found) s.command = el.get<std::string>(), found = true;
        else s.args.push_back(el.get<std::string>());
      }
    }
  }
  if (auto a = entry.find("args"); a != entry.end() && a->is_array()) {
    // An "args" array replaces the arguments taken from a command array instead of adding to them.
    s.args.clear();
    for (const auto& el : *a) s.args.push_back(value_text(el));
  }
  if (!s.command.empty()) {
    s.transport = "stdio";
  } else if (auto http = address(entry, "httpUrl")) {
    // This key settles the transport by itself; the type is not consulted.
    s.transport = "http";
    s.url = *http;
  } else {
    // An empty "url" falls through to "serverUrl". With neither, the url stays empty but a
    // transport is still set.
    s.url = address(entry, "url").value_or(address(entry, "serverUrl").value_or(""));
    // The type was lowercased above, so "SSE" matches too. A missing or unknown type depends on
    // the agent: an entry with only a url is sse for gemini and qwen, and http for the others.
    if (type == "sse") s.transport = "sse";
    else if (type == "http" || type == "remote" || type == "streamablehttp" || type == "streamable-http")
      s.transport = "http";
    else s.transport = (agent == "gemini" || agent == "qwen") ? "sse" : "http";
  }
  return s;
}

// Either program may be missing from the answer: one has to be on the PATH, the other has to be
// the running executable.
std::vector<AppServer> app_mcp_servers() {
  std::vector<AppServer> out;
  if (auto found = find_program_on_path("ondrel")) out.push_back({"ondrel", *found, {}});
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::string base = self.filename().string();
    // "ondrel-workspace.exe" is cut from 20 characters to 16 before the comparison. The size test
    // keeps a bare ".exe" whole.
    if (base.size() > 4 && (base.ends_with(".exe") || base.ends_with(".EXE"))) base.resize(base.size() - 4);
    // The command is this very executable with the argument mcp, so it is offered only when
    // running under one of these two names.
    if (base == "ondrel-workspace" || base == "Ondrel Code") out.push_back({"cloud", self.string(), {"mcp"}});
  }
  return out;
}

std::vector<std::string> roles_using_cloud_server(const fs::path& app_data) {
  std::vector<std::string> out;
  for (const auto& role : load_roles_registry(app_data).roles)
    if (role.cloud) out.push_back(role.id);
  return out;
}

McpServerView read_mcp_servers(const ConfigPaths& paths, const std::optional<fs::path>& project, bool include_app) {
  McpServerView view;
  auto claude = read_claude_file(paths, project);
  // A null document stands in when the file is absent or unreadable, so the other locations can
  // still be read.
  Json claude_doc = claude && *claude ? **claude : Json();
  for (const auto& loc : all_locations(paths, project)) {
    if (loc.file == paths.claude_json) {
      // Each location kept in this file gets its own problem entry when the file fails.
      if (!claude) add_problem(view, loc, claude.error());
      else if (*claude) read_json_location(loc, **claude, claude_doc, project, view);
      continue;
    }
    auto text = read_config_text(loc.file, read_limit(loc));
    if (!text) {
      add_problem(view, loc, text.error());
      continue;
    }
    // No text and no error means there is nothing to list here.
    if (!*text) continue;
    if (loc.toml) {
      read_codex_location(loc, **text, view);
      continue;
    }
    auto doc = read_json_document(loc.file, *text);
    if (!doc) add_problem(view, loc, doc.error());
    else read_json_location(loc, *doc, claude_doc, project, view);
  }

  std::string project_text = project ? folder_text(*project) : "";
  // Each record carries the server's whole entry, so a turned-off server is listed from here and
  // not from its agent's file. Malformed records are skipped without a problem entry.
  for (const auto& rec : read_record_list(paths.records_dir / "disabled.json")) {
    if (!rec.is_object()) continue;
    // The pointers lead into rec and are good for this round of the loop only.
    auto str = [&](const char* k) -> const std::string* {
      auto it = rec.find(k);
      return it != rec.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string *agent = str("agent"), *scope = str("scope"), *name = str("name"), *cwd = str("cwd");
    if (!agent || !scope || !name) continue;
    // A record with a folder belongs to that project and is hidden unless the same project is
    // open; the texts must match exactly.
    if (cwd && !cwd->empty() && (!project || *cwd != project_text)) continue;
    auto loc = server_location(paths, *agent, *scope, project);
    // TOML servers carry their own enabled flag and come from read_codex_location.
    if (!loc || loc->toml) continue;
    auto entry = rec.find("entry");
    if (entry == rec.end() || !entry->is_object()) continue;
    view.servers.push_back(make_server_record(*loc, *name, spec_from_json_entry(*agent, *entry), false, true, {}));
  }

  for (const auto& plugin : read_claude_plugins(paths.claude_dir)) {
    // "tools@market" becomes "tools"; without an @ the whole name is kept.
    std::string short_name = plugin.name.substr(0, plugin.name.find('@'));
    fs::path file = fs::path(plugin.install_path) / ".mcp.json";
    Json doc = read_json_or(file, Json());
    // Both shapes are accepted: a table under "mcpServers", or a file that is the table itself.
    const Json* table = &doc;
    if (doc.is_object())
      if (auto it = doc.find("mcpServers"); it != doc.end()) table = &*it;
    if (!table->is_object()) continue;
    for (const auto& [name, entry] : table->items()) {
      if (!entry.is_object()) continue;
      ServerRecord r;
      r.agent = "claude";
      r.scope = "plugin";
      // The prefix separates servers of the same name in different plugins, as in
      // "plugin:tools:search".
      r.name = "plugin:" + short_name + ":" + name;
      r.file = tilde_display(file);
      r.spec = spec_from_json_entry("claude", entry);
      r.enabled = plugin.enabled;
      // test_variables hands this on as CLAUDE_PLUGIN_ROOT when the server is tested.
      r.plugin_root = plugin.install_path;
      r.plugin = plugin.name;
      view.servers.push_back(std::move(r));
    }
  }

  if (include_app) {
    for (auto& a : app_mcp_servers()) {
      ServerRecord r;
      r.agent = r.scope = "app";
      r.name = a.name;
      // Filled by position, so this follows the field order of ServerSpec.
      r.spec = {"stdio", a.command, a.args, "", {}, {}};
      view.servers.push_back(std::move(r));
    }
    // This one stands for the per-session servers of the roles. It has no address,
    // probe_mcp_server refuses to test it, and it is listed even when no role uses it, then as not
    // enabled.
    ServerRecord roles;
    roles.agent = "app";
    roles.scope = "roles";
    roles.name = "cloud";
    roles.spec.transport = "http";
    roles.roles = roles_using_cloud_server(paths.app_data);
    roles.enabled = !roles.roles->empty();
    view.servers.push_back(std::move(roles));
  }
  return view;
}

}  // namespace ondrel::plugins
