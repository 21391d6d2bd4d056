#include "features/launch/session_identity.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "features/project/project.hpp"

namespace ondrel {

namespace {

bool is_role_value(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  for (char c : role) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_reserved_role(std::string_view role) {
  for (std::string_view r : {"ops", "debugger", "reviewer", "admin", "coder", "queen"})
    if (role == r) return true;
  return false;
}

}  // namespace

bool is_identity_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

EnvPairs session_identity_env(std::string_view id) {
  if (!is_identity_session_id(id)) return {};
  return {{"ONDREL_SESSION_ID", std::string(id)}};
}

EnvPairs session_role_env(const std::optional<std::string>& folder, const std::optional<std::string>& role,
                          bool queen) {
  EnvPairs out;
  std::string value = "worker";
  if (queen) {
    value = "queen";
  } else if (role) {
    std::string r(text::trim(*role));
    if (is_role_value(r) && !is_reserved_role(r)) value = r;
  }
  out.emplace_back("ONDREL_AGENT_ROLE", value);
  if (!queen) out.emplace_back("ONDREL_ROLE", "coder");
  if (folder && text::is_valid_utf8(*folder)) {
    auto root = git_common_dir_root(*folder);
    if (root && *root != "-") out.emplace_back("ONDREL_PROJECT_ROOT", *root);
  }
  return out;
}

void merge_env_vars(EnvPairs& list, const EnvPairs& add) {
  for (const auto& [name, value] : add) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == name; });
    if (it != list.end()) it->second = value;
    else list.emplace_back(name, value);
  }
}

}  // namespace ondrel
