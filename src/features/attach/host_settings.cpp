/*
 * Turns settings text written for this computer into text for a host in three steps: replace the
 * configuration paths in the raw JSON, refuse the result if a local trace remains, then parse it
 * to permit the host's folders. The replacement relies on the exact command form of
 * hook_command_line; if the two drift apart, the paths stay local and the check fails the call.
 */
#include "features/attach/host_settings.hpp"

#include <utility>

#include "base/process.hpp"
#include "features/attach/hook_settings.hpp"

namespace ondrel {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position and the loop would not end. Resuming after the
  // inserted text keeps a replacement that contains the pattern from being replaced again.
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The JSON string form of `s` without its quotes, as it stands in the file.
std::string json_inner(std::string_view s) {
  std::string quoted = json::dump(Json(std::string(s)));
  return quoted.substr(1, quoted.size() - 2);
}

// The member `key` of an object, appended as `empty` when it is missing; a
// member that is there, null included, is given as it stands.
Json& member_or_add(Json& obj, const char* key, Json empty) {
  if (!obj.contains(key)) obj[key] = std::move(empty);
  return obj[key];
}

}  // namespace

std::expected<std::string, std::string> rewrite_settings_for_remote(const HostSettingsInput& in) {
  std::string text(in.text);
  const std::pair<HookRoute, const char*> routes[] = {
      {HookRoute::post, "hook"}, {HookRoute::permit, "permit"}, {HookRoute::overlap, "overlap"}};
  for (const auto& [route, name] : routes) {
    const std::string local = process::shell_quote(hook_curl_config_path(in.local_folder, route).string());
    const std::string remote = process::shell_quote(std::string(in.run_dir) + "/" + name + ".curl");
    replace_all(text, json_inner("-K " + local), json_inner("-K " + remote));
  }
  const std::string loopback = "127.0.0.1:" + std::to_string(in.port);
  // The local folder as it stands plain and inside a quoted command.
  std::string quoted = process::shell_quote(in.local_folder.string() + "/");
  // Without its closing quote, the quoted folder is a prefix of any quoted path inside it.
  quoted.pop_back();
  const bool names_folder = !in.local_folder.empty() &&
                            (text.find(json_inner(in.local_folder.string() + "/")) != std::string::npos ||
                             text.find(json_inner(quoted)) != std::string::npos);
  // An empty token is skipped because an empty string is found in any text, which would fail every
  // call.
  if ((!in.hook_token.empty() && text.find(in.hook_token) != std::string::npos) ||
      text.find(loopback) != std::string::npos || names_folder)
    return std::unexpected(std::string("the session's settings still name this computer's channel"));

  const std::string_view run = in.run_dir;
  const size_t cut = run.find("/.local/share/");
  auto doc = json::parse(text);
  // The text returned here already has its hook paths replaced; only the permitted folders are
  // left out. For "/home/u/.local/share/x/run" the home is "/home/u".
  if (cut == std::string_view::npos || !doc || !doc->is_object()) return text;
  const std::string home(run.substr(0, cut));
  Json& perms = member_or_add(*doc, "permissions", Json::object());
  if (perms.is_object()) {
    Json& dirs = member_or_add(perms, "additionalDirectories", Json::array());
    if (dirs.is_array())
      for (const std::string& want : {home + "/src", home + "/" + std::string(in.orchestrator_folder)}) {
        bool there = false;
        // Only an exactly equal string counts as present, so repeated rewriting adds no
        // duplicates.
        for (const auto& d : dirs) there = there || (d.is_string() && d.get_ref<const std::string&>() == want);
        if (!there) dirs.push_back(want);
      }
  }
  return json::dump(*doc, 2);
}

void disable_plugins(Json& settings, const std::vector<std::string>& ids) {
  if (!settings.is_object()) return;
  Json& enabled = member_or_add(settings, "enabledPlugins", Json::object());
  // A member of another type is left alone. Otherwise ids not yet listed are added, and those set
  // to true are overruled.
  if (!enabled.is_object()) return;
  for (const auto& id : ids) enabled[id] = false;
}

}  // namespace ondrel
