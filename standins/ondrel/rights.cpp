// `hook rights`: the companion's PreToolUse hook for sessions with role
// rights. It reads the rights document named by ONDREL_RIGHTS_FILE and the
// hook event on standard input, and denies an edit or write whose file lies
// outside every folder bound to a path class the role may write (or inside
// one it must not write), and any tool the document denies. Without a
// readable document every edit and write is denied. Anything else passes
// in silence, so Claude Code asks as it would without the hook.
//
// Every other `hook <kind>` takes its event and passes in silence.
//
// Scenario "rights_hook": "missing" (an older tool without the verb),
// "silent" (a hook that never denies), "sleep" (a hook that hangs).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "standin.hpp"

namespace standin_rights {

using standin::Json;

std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  return out;
}

bool inside(const std::vector<std::string>& file, const std::string& folder) {
  auto f = parts_of(folder);
  if (f.size() > file.size()) return false;
  return std::equal(f.begin(), f.end(), file.begin());
}

bool bound_by(const Json& doc, const std::vector<std::string>& file, const Json& classes) {
  if (!classes.is_array() || !doc.contains("bindings") || !doc["bindings"].is_object()) return false;
  for (const auto& c : classes) {
    if (!c.is_string() || !doc["bindings"].contains(c.get<std::string>())) continue;
    for (const auto& folder : doc["bindings"][c.get<std::string>()])
      if (folder.is_string() && inside(file, folder.get<std::string>())) return true;
  }
  return false;
}

void deny(const std::string& why) {
  Json out = {{"hookSpecificOutput",
               {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", why}}}};
  std::cout << out.dump() << "\n";
}

int hook_rights(const Json& scenario) {
  const std::string mode = standin::sc<std::string>(scenario, "rights_hook", "");
  if (mode == "missing") return standin::unknown("hook rights");
  if (mode == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json event = Json::parse(input, nullptr, false);
  const char* file_var = std::getenv("ONDREL_RIGHTS_FILE");
  Json doc;
  if (file_var) {
    std::ifstream f(file_var);
    if (f)
      doc = Json::parse(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), nullptr,
                        false);
  }
  standin::log_line(
      {{"hook_rights", event.is_discarded() ? Json(input) : event}, {"rights_file", file_var ? file_var : ""}});
  if (mode == "silent" || !event.is_object()) return 0;
  const std::string tool = event.value("tool_name", "");
  const bool have_doc = doc.is_object() && !doc.is_discarded();
  if (have_doc && doc.contains("denied_tools") && doc["denied_tools"].is_array())
    for (const auto& d : doc["denied_tools"])
      if (d == tool) return deny("The role does not use " + tool + "."), 0;
  if (tool != "Edit" && tool != "Write" && tool != "MultiEdit" && tool != "NotebookEdit") return 0;
  const Json input_obj = event.value("tool_input", Json::object());
  std::string path = input_obj.value("file_path", input_obj.value("notebook_path", ""));
  if (!path.empty() && path.front() != '/') path = event.value("cwd", "/") + "/" + path;
  if (!have_doc) return deny("No rights document at " + std::string(file_var ? file_var : "(unset)") + "."), 0;
  const auto file = parts_of(path);
  const Json& profile = doc.value("profile", Json::object());
  if (bound_by(doc, file, profile.value("deny_write", Json::array())))
    return deny(path + " lies in a folder this role must not write."), 0;
  if (!bound_by(doc, file, profile.value("write", Json::array())))
    return deny(path + " lies outside the folders this role may write."), 0;
  return 0;
}

std::optional<int> rights_verbs(const std::vector<std::string>& args, const Json& scenario) {
  if (args.size() >= 2 && args[0] == "hook" && args[1] == "rights") return hook_rights(scenario);
  // The governor's other hooks, which the session settings also name: they
  // take their event and let it pass, so they never block a test's tool.
  if (args.size() >= 2 && args[0] == "hook") {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    standin::log_line({{"hook", args[1]}});
    return 0;
  }
  return std::nullopt;
}

standin::StandinVerbs reg(&rights_verbs);

}  // namespace standin_rights
