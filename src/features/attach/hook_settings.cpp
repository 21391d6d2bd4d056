/*
 * Builds the JSON settings whose hooks run curl, and writes them after the small curl
 * configuration files that those commands read. One function names the configuration files for the
 * writer, the command builder and the token reader, so the three stay in step. The port and token
 * travel from the application state into the URL lines of those files, and the token can be read
 * back by scanning the post file. The two atomic counters are the changing state shared between
 * calls.
 */
#include "features/attach/hook_settings.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app_api/app_state.hpp"
#include "base/files.hpp"
#include "base/login_env.hpp"
#include "base/process.hpp"
#include "features/attach/claude_config.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kOfficialLspPlugins{"rust-analyzer-lsp@claude-plugins-official",
                                                              "typescript-lsp@claude-plugins-official",
                                                              "gopls-lsp@claude-plugins-official",
                                                              "pyright-lsp@claude-plugins-official"};

// Each name becomes a key under "hooks". An event added here that concerns a tool must also be
// added to takes_any_tool, or its group is written without a matcher.
constexpr std::array<std::string_view, 13> kHookEvents{"SessionStart",     "UserPromptSubmit",   "PreToolUse",
                                                       "PostToolUse",      "PostToolUseFailure", "PermissionRequest",
                                                       "PermissionDenied", "Notification",       "Stop",
                                                       "StopFailure",      "SubagentStart",      "SubagentStop",
                                                       "SessionEnd"};

bool takes_any_tool(std::string_view event) {
  return event == "PreToolUse" || event == "PostToolUse" || event == "PostToolUseFailure" ||
         event == "PermissionRequest" || event == "PermissionDenied";
}

// Writes of the settings files and of the curl files count apart, so the
// settings' temporary names number those writes alone.
std::atomic<uint64_t> g_settings_serial{0};
std::atomic<uint64_t> g_curl_serial{0};

// "<path>.<pid>.<serial>.tmp": writers on several threads never share one.
std::string unique_temp_suffix(std::atomic<uint64_t>& serial) {
  // The process id keeps two running processes apart, as each counts from zero: the first suffix
  // of process 4242 is ".4242.0.tmp".
  return "." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
}

// The system's text for a failed write, with its number.
Failure write_failure(int err) { return system_failure(err, os_error_text(err)); }

std::expected<void, Failure> write_whole(const fs::path& path, std::string_view text, mode_t mode,
                                         std::atomic<uint64_t>& serial) {
  if (auto w = write_file_atomic_errno(path, text, {.mode = mode, .temp_suffix = unique_temp_suffix(serial)}); !w)
    return std::unexpected(write_failure(w.error()));
  return {};
}

Json hook_entry(HookRoute route, const fs::path& folder, int timeout) {
  return Json{{"type", "command"},
              {"command", hook_command_line(route, hook_curl_config_path(folder, route))},
              {"timeout", timeout}};
}

// Null for a missing key and for a value that is not an object, so lookups in files people edit
// need no type check first. A key that holds null still gives a pointer. The pointer leads into
// obj, which must outlive it.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Whether a plugin that is neither named "-lsp" nor decided by its install
// folders is a language-server plugin by its marketplace's listing.
bool marketplace_says_lsp(const fs::path& claude_dir, std::string_view id, std::string_view name) {
  // The part after the @ picks the listing's folder: "foo@bar" is looked up as "foo" in the
  // listing of "bar". An id without an @ has no listing to ask.
  auto at = id.find('@');
  if (at == std::string_view::npos) return false;
  auto listing = read_json_file(claude_dir / "plugins" / "marketplaces" / std::string(id.substr(at + 1)) /
                                ".claude-plugin" / "marketplace.json");
  const Json* plugins = listing ? member(*listing, "plugins") : nullptr;
  if (!plugins || !plugins->is_array()) return false;
  for (const auto& p : *plugins) {
    const Json* n = member(p, "name");
    // The key's presence is enough, even with an empty value. The name check before it has already
    // shown that p is an object.
    if (n && n->is_string() && n->get_ref<const std::string&>() == name && p.contains("lspServers")) return true;
  }
  return false;
}

// None when no install folder decides.
std::optional<bool> install_says_lsp(const Json* records) {
  if (!records || !records->is_array()) return std::nullopt;
  for (const auto& r : *records) {
    const Json* p = member(r, "installPath");
    if (!p || !p->is_string()) continue;
    fs::path folder = p->get<std::string>();
    // With an error code, a folder that is gone or unreadable counts as having no such file
    // instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(folder / ".lsp.json", ec)) return true;
    if (auto manifest = read_json_file(folder / ".claude-plugin" / "plugin.json");
        manifest && manifest->is_object() && manifest->contains("lspServers"))
      return true;
  }
  // Folders without either sign do not mean no: this function never answers false, so the caller
  // goes on to the marketplace listing.
  return std::nullopt;
}

}  // namespace

fs::path hook_curl_config_path(const fs::path& folder, HookRoute route) {
  switch (route) {
    case HookRoute::permit: return folder / "hook-permit.curl";
    case HookRoute::overlap: return folder / "hook-overlap.curl";
    case HookRoute::post: break;
  }
  // The post route leaves the switch to end here, so every path returns a name.
  return folder / "hook-post.curl";
}

std::string hook_command_line(HookRoute route, const fs::path& config) {
  // curl's own limit stays below the hook's timeout, so a receiver that is
  // slow or gone never makes the hook itself fail.
  std::string head;
  // The post route throws curl's output away, while the other two keep standard output, where
  // Claude Code reads a hook's decision. The limits pair with the timeouts in
  // hook_settings_document: 2 under 5, 6 under 8 and 595 under 600 seconds. Change them together.
  std::string tail;
  switch (route) {
    case HookRoute::post:
      head = "curl -s -m 2 -o /dev/null -X POST";
      tail = " >/dev/null 2>&1; exit 0";
      break;
    case HookRoute::permit:
      head = "curl -s -m 6 -X POST";
      tail = " 2>/dev/null; exit 0";
      break;
    case HookRoute::overlap:
      head = "curl -s -m 595 -X POST";
      tail = " 2>/dev/null; exit 0";
      break;
  }
  // The double quotes let the shell fill in the session variable when the hook runs, so one
  // settings file serves many sessions. The "-K " and quoted path must keep this form, because
  // rewrite_settings_for_remote searches for exactly that text.
  return head + " -H 'Content-Type: application/json' -H \"X-WS-Session: $ONDREL_WS_SESSION\" --data-binary @- -K " +
         process::shell_quote(config.string()) + tail;
}

Json disabled_lsp_plugins(const fs::path& claude_dir) {
  Json out = Json::object();
  // Seeded first, so the contains check below skips these ids when they turn up again as
  // candidates.
  for (auto id : kOfficialLspPlugins) out[std::string(id)] = false;

  std::vector<std::string> candidates;
  // Anything but a plain false counts as enabled. A file that cannot be read adds no candidates.
  if (auto settings = read_json_file(claude_dir / "settings.json"))
    if (const Json* enabled = member(*settings, "enabledPlugins"); enabled && enabled->is_object())
      for (const auto& [id, on] : enabled->items())
        if (on != Json(false)) candidates.push_back(id);
  auto installed = read_json_file(claude_dir / "plugins" / "installed_plugins.json");
  const Json* installs = installed ? member(*installed, "plugins") : nullptr;
  // Iterating an array would give its indexes "0", "1" as plugin ids, so any other shape is
  // treated as absent.
  if (installs && !installs->is_object()) installs = nullptr;
  if (installs)
    for (const auto& [id, records] : installs->items()) candidates.push_back(id);

  for (const auto& id : candidates) {
    if (out.contains(id)) continue;
    // Only the part before the @ is tested, so a marketplace with "-lsp" in its name does not mark
    // all its plugins. Without an @, find gives npos and substr keeps the whole id.
    std::string name = id.substr(0, id.find('@'));
    bool lsp = name.find("-lsp") != std::string::npos;
    if (!lsp) {
      auto decided = install_says_lsp(installs ? member(*installs, id) : nullptr);
      lsp = decided ? *decided : marketplace_says_lsp(claude_dir, id, name);
    }
    if (lsp) out[id] = false;
  }
  return out;
}

Json hook_settings_document(const fs::path& folder, bool for_queen, const fs::path& claude_dir) {
  Json hooks = Json::object();
  for (auto event : kHookEvents) {
    Json post{{"hooks", Json::array({hook_entry(HookRoute::post, folder, 5)})}};
    if (takes_any_tool(event)) post["matcher"] = "*";
    Json groups = Json::array({std::move(post)});
    // This second group sits beside the post group. The route for_queen picks here must match the
    // one install_hook_settings writes, or the command names a configuration that this install did
    // not make.
    if (event == "PreToolUse") {
      if (for_queen)
        groups.push_back(
            {{"matcher", "mcp__cloud__.*"}, {"hooks", Json::array({hook_entry(HookRoute::permit, folder, 8)})}});
      else
        groups.push_back({{"matcher",
                           "Edit|Write|MultiEdit|NotebookEdit|mcp__ondrel__ctx_patch|mcp__ondrel__ctx_edit|"
                           "mcp__ondrel__ctx_write"},
                          {"hooks", Json::array({hook_entry(HookRoute::overlap, folder, 600)})}});
    }
    hooks[std::string(event)] = std::move(groups);
  }
  return Json{{"hooks", std::move(hooks)},
              {"enabledPlugins", disabled_lsp_plugins(claude_dir)},
              {"permissions", {{"defaultMode", "auto"}, {"deny", Json::array({"EnterPlanMode"})}}}};
}

std::expected<void, Failure> install_hook_settings(const fs::path& path, uint16_t port, std::string_view hook_token,
                                                   bool for_queen) {
  fs::path folder = path.parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, for which there is nothing to create; ec then stays
  // clear.
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) return std::unexpected(write_failure(ec.value()));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // These files go first, so a failure here returns before the settings file is replaced, and new
  // settings do not name a configuration still to be written. With token "ab12" the post file's
  // URL ends in "/hook/ab12".
  const std::pair<HookRoute, std::string_view> routes[] = {{HookRoute::post, "/hook/"},
                                                           {for_queen ? HookRoute::permit : HookRoute::overlap,
                                                            for_queen ? "/permit/" : "/overlap/"}};
  for (const auto& [route, prefix] : routes)
    if (auto w = write_whole(hook_curl_config_path(folder, route),
                             "url = \"" + base + std::string(prefix) + std::string(hook_token) + "\"\n", 0600,
                             g_curl_serial);
        !w)
      return w;
  // The settings name no token: the file takes the usual mode.
  return write_whole(path, json::dump(hook_settings_document(folder, for_queen, claude_config_dir()), 2), 0666,
                     g_settings_serial);
}

std::expected<std::string, Failure> read_hook_settings_text(const fs::path& path, size_t limit) {
  auto read = read_file_bounded(path, limit);
  if (!read) {
    Failure failed = std::move(read.error());
    if (const std::string lead = path.string() + ": "; failed.sentence.starts_with(lead))
      failed.sentence.erase(0, lead.size());
    return std::unexpected(std::move(failed));
  }
  // A missing file arrives as a successful read without a value. It becomes an ordinary failure
  // here, so callers have one error path.
  if (!*read) return std::unexpected(system_failure(ENOENT, std::strerror(ENOENT)));
  return std::move(**read);
}

std::expected<std::string, std::string> written_hook_token(const fs::path& settings) {
  auto text = read_hook_settings_text(hook_curl_config_path(settings.parent_path(), HookRoute::post), 1 << 16);
  if (!text) return std::unexpected(std::move(text.error().sentence));
  const std::string_view body = *text;
  const size_t at = body.find("/hook/");
  if (at == std::string_view::npos) return std::unexpected(std::string("the app's hook settings have no hook URL"));
  // Six is the length of "/hook/". The scan stops at the first character that is not a hex digit,
  // normally the closing quote: "/hook/ab12" and a quote give "ab12". A token with other
  // characters would come back cut short.
  size_t end = at + 6;
  while (end < body.size() && std::isxdigit(static_cast<unsigned char>(body[end]))) ++end;
  if (end == at + 6) return std::unexpected(std::string("the app's hook settings have no hook token"));
  return std::string(body.substr(at + 6, end - at - 6));
}

std::expected<void, Failure> write_session_settings(const AppState& state) {
  login_shell_env();
  // A failure here returns at once and leaves the second settings file as it was. Both calls pass
  // the same port and token, so a shared folder gets the same post configuration twice.
  if (auto r = install_hook_settings(state.settings_path, state.hook_port, state.hook_token, false); !r) return r;
  return install_hook_settings(state.queen_hooks_path, state.hook_port, state.hook_token, true);
}

}  // namespace ondrel
