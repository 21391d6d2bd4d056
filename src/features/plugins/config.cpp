/*
 * Turns an agent and a scope into the file that holds its MCP servers and the path of JSON keys
 * leading to them, both taken from one fixed table. The lookup of a single place and the listings
 * walk that table, and location_of fills in the folders from a ConfigPaths computed beforehand.
 * The rest checks a folder against the workspace's projects, reads Claude Code's project and
 * plugin records, and shortens paths for display. Reading is layered: read_config_text and
 * read_json_document report errors, while read_json_or puts a fallback in their place.
 */
#include "features/plugins/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/alphabetic.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace fs = std::filesystem;

namespace {

// The base picks the folder that rel is joined to. The two claude bases take their file from
// ConfigPaths, so their rel stays empty.
struct Row {
  std::string_view agent, scope;
  enum Base { claude_user, claude_local, home, project } base;
  std::string_view rel;
};

// The eleven places, in the order every list of servers names them.
constexpr Row kTable[] = {
    {"claude", "user", Row::claude_user, ""},
    {"claude", "local", Row::claude_local, ""},
    {"claude", "project", Row::project, ".mcp.json"},
    {"codex", "user", Row::home, ".codex/config.toml"},
    {"cursor", "user", Row::home, ".cursor/mcp.json"},
    {"cursor", "project", Row::project, ".cursor/mcp.json"},
    {"gemini", "user", Row::home, ".gemini/settings.json"},
    {"gemini", "project", Row::project, ".gemini/settings.json"},
    {"qwen", "user", Row::home, ".qwen/settings.json"},
    {"qwen", "project", Row::project, ".qwen/settings.json"},
    {"copilot", "user", Row::home, ".copilot/mcp-config.json"},
};

// The local scope needs a project although its file is the user's own, because the project folder
// is one of the keys inside that file.
bool needs_project(const Row& r) { return r.base == Row::project || r.base == Row::claude_local; }

// The project must be set whenever needs_project holds for the row, as it is dereferenced without
// a check. With the project /w/app, cursor's project row gives /w/app/.cursor/mcp.json and the key
// mcpServers; claude's local row gives the keys projects, /w/app, mcpServers. A TOML location gets
// no keys.
ConfigLocation location_of(const Row& r, const ConfigPaths& paths, const std::optional<fs::path>& project) {
  ConfigLocation loc;
  loc.agent = r.agent;
  loc.scope = r.scope;
  loc.toml = r.agent == "codex";
  switch (r.base) {
    case Row::claude_user:
      loc.file = paths.claude_json;
      loc.keys = {"mcpServers"};
      break;
    case Row::claude_local:
      loc.file = paths.claude_json;
      loc.keys = {"projects", folder_text(*project), "mcpServers"};
      break;
    case Row::home:
      loc.file = fs::path(paths.home) / r.rel;
      if (!loc.toml) loc.keys = {"mcpServers"};
      break;
    case Row::project:
      loc.file = *project / r.rel;
      loc.project = *project;
      loc.keys = {"mcpServers"};
      break;
  }
  return loc;
}

// The character that ends at `end` (exclusive), or U+FFFD when the bytes
// there are not a whole UTF-8 sequence.
char32_t char_before(std::string_view s, size_t end) {
  // The end must be at least 1, or this wraps around. The loop steps back over continuation bytes
  // to at most four bytes in all, the longest UTF-8 sequence.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t c = next_code_point(s.substr(0, end), i);
  // The decoded character must reach exactly to the end. In "a" followed by a stray 0x80 the
  // decoding starts at "a" and stops one byte short, so the answer is U+FFFD.
  return i == end ? c : U'\uFFFD';
}

}  // namespace

ConfigPaths claude_config_paths(const fs::path& app_data) {
  ConfigPaths p;
  if (auto h = env_text("HOME")) p.home = *h;
  // Taken as the bytes it holds: a folder whose name is not UTF-8 is still
  // the folder Claude Code uses.
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  // An empty variable counts as unset. When it is set, .claude.json lies inside that folder;
  // otherwise it lies beside .claude in the home folder.
  if (dir && *dir) {
    p.claude_json = fs::path(dir) / ".claude.json";
    p.claude_dir = dir;
  } else {
    p.claude_json = fs::path(p.home) / ".claude.json";
    p.claude_dir = fs::path(p.home) / ".claude";
  }
  p.records_dir = app_data / "plugins";
  p.workspace_file = app_data / "workspace.json";
  p.app_data = app_data;
  return p;
}

std::expected<ConfigLocation, std::string> server_location(const ConfigPaths& paths, std::string_view agent,
                                                           std::string_view scope,
                                                           const std::optional<fs::path>& project) {
  for (const auto& r : kTable) {
    if (r.agent != agent || r.scope != scope) continue;
    // Tested before location_of, which dereferences the project.
    if (needs_project(r) && !project) return std::unexpected("Pick a project for a project server.");
    return location_of(r, paths, project);
  }
  return std::unexpected(std::string(agent) + " keeps no " + std::string(scope) + " servers the app can change.");
}

// Only rows with the project base set loc.project, so claude's local scope gets the larger limit
// of a settings file.
size_t read_limit(const ConfigLocation& loc) { return loc.project ? kProjectFileLimit : kSettingsLimit; }

// Without a project this gives the six user rows, with one all eleven, in table order.
std::vector<ConfigLocation> all_locations(const ConfigPaths& paths, const std::optional<fs::path>& project) {
  std::vector<ConfigLocation> out;
  for (const auto& r : kTable)
    if (!needs_project(r) || project) out.push_back(location_of(r, paths, project));
  return out;
}

// Compares whole path components, so /w/app does not hold /w/app2. The first two tests work on the
// paths as written and need no folder on disk; only when both fail are links resolved.
bool folder_within(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  bool prefix = true;
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/"
    if (f == folder.end() || *f != *r) {
      prefix = false;
      break;
    }
    ++f;
  }
  if (prefix) return true;
  std::string r = root.native();
  while (r.ends_with('/')) r.pop_back();
  const std::string& t = folder.native();
  if (!r.empty() && (t == r || t.starts_with(r + "/"))) return true;
  std::error_code e1, e2;
  // Here both folders must exist, or the answer is no. With /link pointing to /data/app, the root
  // /link holds /data/app/src.
  auto cf = fs::canonical(folder, e1), cr = fs::canonical(root, e2);
  if (e1 || e2) return false;
  auto cfi = cf.begin();
  for (const auto& part : cr) {
    if (cfi == cf.end() || *cfi != part) return false;
    ++cfi;
  }
  return true;
}

// A workspace file that is missing or broken reads as an empty object, so every folder is refused.
std::expected<void, std::string> check_project_folder(const fs::path& workspace_file, const fs::path& folder) {
  Json ws = read_json_or(workspace_file, Json::object());
  const Json* projects = nullptr;
  if (ws.is_object())
    if (auto it = ws.find("projects"); it != ws.end() && it->is_array()) projects = &*it;
  if (projects)
    for (const auto& p : *projects) {
      if (!p.is_object()) continue;
      auto root = p.find("root");
      if (root == p.end() || !root->is_string() || !root->get_ref<const std::string&>().starts_with("/")) continue;
      if (!folder_within(folder, root->get<std::string>())) continue;
      // Needed because folder_within compares names without resolving "..": /w/app/../x begins
      // with the components of /w/app.
      bool dotdot = std::any_of(folder.begin(), folder.end(), [](const fs::path& c) { return c == ".."; });
      if (folder.is_absolute() && !dotdot) return {};
      // The failed test concerns the folder alone, so no other project could change the result.
      break;
    }
  return std::unexpected(tilde_display(folder) + " is not one of your projects; add it as a project first.");
}

std::string folder_text(const fs::path& folder) { return utf8_lossy(folder.native()); }

// Returns the key as the document spells it, trying the resolved path before the folder as given.
// A folder that cannot be resolved is looked up only as given, and an entry that is not an object
// does not count.
std::optional<std::string> find_claude_project_key(const Json& doc, const fs::path& folder) {
  if (!doc.is_object()) return std::nullopt;
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return std::nullopt;
  std::vector<std::string> candidates;
  std::error_code ec;
  auto canon = fs::canonical(folder, ec);
  if (!ec) candidates.push_back(folder_text(canon));
  candidates.push_back(folder_text(folder));
  for (const auto& c : candidates) {
    auto it = projects->find(c);
    if (it != projects->end() && it->is_object()) return c;
  }
  return std::nullopt;
}

std::vector<ClaudePlugin> read_claude_plugins(const fs::path& claude_dir) {
  Json installed = read_json_or(claude_dir / "plugins" / "installed_plugins.json", Json::object());
  Json settings = read_json_or(claude_dir / "settings.json", Json::object());
  std::vector<ClaudePlugin> out;
  if (!installed.is_object()) return out;
  auto plugins = installed.find("plugins");
  if (plugins == installed.end() || !plugins->is_object()) return out;
  const Json* enabled = nullptr;
  if (settings.is_object()) {
    auto e = settings.find("enabledPlugins");
    if (e != settings.end() && e->is_object()) enabled = &*e;
  }
  for (const auto& [name, value] : plugins->items()) {
    // A record may be wrapped in an array, whose first element is used. An empty array stands for
    // itself and is dropped by the object test below.
    const Json& rec = value.is_array() && !value.empty() ? value.front() : value;
    if (!rec.is_object()) continue;
    auto ip = rec.find("installPath");
    if (ip == rec.end() || !ip->is_string()) continue;
    // A plugin stays off unless the settings hold a boolean true under the same name.
    ClaudePlugin p{name, ip->get<std::string>(), false};
    if (enabled) {
      auto on = enabled->find(name);
      if (on != enabled->end() && on->is_boolean()) p.enabled = on->get<bool>();
    }
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Json agents_list(const ConfigPaths& paths, const std::optional<fs::path>& project) {
  Json out = Json::array();
  for (auto agent : kAgents) {
    bool present = true;
    if (agent != "claude") {
      std::error_code ec;
      // The error code overload makes a folder that cannot be examined count as absent instead of
      // throwing.
      present = fs::is_directory(fs::path(paths.home) / ("." + std::string(agent)), ec);
    }
    Json scopes = Json::array();
    for (const auto& r : kTable)
      if (r.agent == agent && (project ? true : r.scope == "user")) scopes.push_back(r.scope);
    out.push_back(Json{{"id", agent}, {"present", present}, {"scopes", scopes}});
  }
  return out;
}

// No text means no objection from here, as for every user scope and for claude's project scope.
std::optional<std::string> no_switch_text(std::string_view agent, std::string_view scope) {
  if (scope != "project") return std::nullopt;
  std::string name;
  if (agent == "cursor") name = "Cursor";
  else if (agent == "gemini") name = "Gemini";
  else if (agent == "qwen") name = "Qwen";
  else return std::nullopt;
  return name +
         " has no switch for one person: turning it off here would change the project's file for everyone. "
         "Turn it off in " +
         name + ", or remove it.";
}

// Replaces the home folder only where it stands as a whole path. With the home /home/al,
// "/home/al/x:/home/albert" becomes "~/x:/home/albert". Trailing separators are cut first, so a
// home of "/" ends up empty and leaves the text unchanged.
std::string home_to_tilde(std::string_view text, std::string_view home) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  if (home.empty() || text.find(home) == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(home, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    // The character before is the last one already written.
    bool before_ok = true;
    // A letter before the match means a longer path: /mnt/home/al is another folder and stays. The
    // "~" in the set keeps a second match right after a replaced one, so /home/al/home/al becomes
    // ~/home/al.
    if (!out.empty()) {
      char32_t c = char_before(out, out.size());
      if (is_alphabetic_or_numeric(c) || std::u32string_view(U"_-./\\~").find(c) != std::u32string_view::npos)
        before_ok = false;
    }
    size_t end = at + home.size();
    bool after_ok = end == text.size() || std::string_view("/:;,'\"\\ ").find(text[end]) != std::string_view::npos;
    if (before_ok && after_ok) out += '~';
    else out.append(home);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string tilde_display(const fs::path& path) {
  return home_to_tilde(utf8_lossy(path.native()), env_text("HOME").value_or(""));
}

std::expected<std::optional<std::string>, std::string> read_config_text(const fs::path& path, size_t limit) {
  auto r = read_file(path, limit);
  if (r) return std::optional<std::string>(std::move(*r));
  // Only a missing file reads as none. Any other failure stays an error, so a caller cannot take
  // an unreadable file for an empty one.
  if (r.error() == ENOENT) return std::optional<std::string>();
  return std::unexpected(read_file_error_text(path, r.error(), limit));
}

// The result need not be an object: a file holding a valid array comes back as that array, so
// callers test the type themselves.
std::expected<Json, std::string> read_json_document(const fs::path& path, const std::optional<std::string>& text) {
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto doc = json::parse(*text);
  if (!doc)
    return std::unexpected(tilde_display(path) + " does not read as JSON (" + doc.error() + "); it was not changed.");
  return std::move(*doc);
}

// A file that exists but is blank gives an empty object, not the fallback.
Json read_json_or(const fs::path& path, Json fallback) {
  auto text = read_config_text(path);
  if (!text || !*text) return fallback;
  auto doc = read_json_document(path, *text);
  return doc ? std::move(*doc) : fallback;
}

}  // namespace ondrel::plugins
