#include "features/attach/session_identity.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "features/attach/companion_locate.hpp"
#include "features/attach/project_root.hpp"

namespace ondrel {

namespace {

bool is_id_char(char c, bool colon_and_dot) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') return true;
  return colon_and_dot && (c == '.' || c == ':');
}

bool is_role_value(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  return std::all_of(role.begin(), role.end(), [](char c) { return is_id_char(c, false); });
}

bool is_reserved_role(std::string_view role) {
  for (std::string_view r : {"ops", "debugger", "reviewer", "admin", "coder", "queen"})
    if (role == r) return true;
  return false;
}

// The name registry: in memory only, one lock held for a copy, an insert
// or a removal.
std::mutex g_names_mu;
std::map<std::string, std::string, std::less<>> g_names;

bool is_display_name(std::string_view name) {
  if (name.empty()) return false;
  size_t count = 0;
  for (size_t i = 0; i < name.size();) {
    if (text::is_control(text::next_code_point(name, i))) return false;
    if (++count > 128) return false;
  }
  return true;
}

}  // namespace

bool is_identity_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_id_char(c, true); });
}

EnvPairs session_identity_env(std::string_view id) {
  if (!is_identity_session_id(id)) return {};
  EnvPairs out{{"ONDREL_SESSION_ID", std::string(id)}};
  if (auto name = session_display_name(id)) out.emplace_back("ONDREL_SESSION_NAME", std::move(*name));
  return out;
}

void set_session_name(std::string_view id, std::string_view name) {
  auto trimmed = text::trim(name);
  std::lock_guard lk(g_names_mu);
  if (is_identity_session_id(id) && is_display_name(trimmed)) {
    g_names.insert_or_assign(std::string(id), std::string(trimmed));
  } else if (auto it = g_names.find(id); it != g_names.end()) {
    g_names.erase(it);
  }
}

std::optional<std::string> session_display_name(std::string_view id) {
  std::lock_guard lk(g_names_mu);
  auto it = g_names.find(id);
  if (it == g_names.end()) return std::nullopt;
  return it->second;
}

RoleEnvResult session_role_env(const std::optional<std::string>& folder, const std::optional<std::string>& role,
                               bool queen) {
  RoleEnvResult out;
  const bool companion = folder && find_ondrel_cli().has_value();
  std::string value = "worker";
  if (queen) {
    value = "queen";
  } else if (role) {
    std::string r(text::trim(*role));
    if (is_role_value(r) && !is_reserved_role(r)) value = r;
  }
  out.env.emplace_back("ONDREL_AGENT_ROLE", value);
  if (queen && folder) {
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) log_line("", "orchestrator folder %s: %s", folder->c_str(), ec.message().c_str());
    else out.created_markers = attach_project_root(*folder);
  }
  if (!queen) out.env.emplace_back("ONDREL_ROLE", "coder");
  if (folder && text::is_valid_utf8(*folder)) {
    out.project_root = main_checkout_of(*folder, non_project_folders());
    if (out.project_root) out.env.emplace_back("ONDREL_PROJECT_ROOT", *out.project_root);
  }
  if (!queen && companion) out.created_markers = attach_project_root(*folder);
  return out;
}

}  // namespace ondrel
