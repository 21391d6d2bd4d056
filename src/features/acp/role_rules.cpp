#include "features/acp/role_rules.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "features/roles/roles.hpp"

namespace ondrel::acp {

namespace {

void add_kind(RolePolicy& p, const std::string& kind) {
  if (std::find(p.kinds.begin(), p.kinds.end(), kind) == p.kinds.end()) p.kinds.push_back(kind);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace

RolePolicy rules_of_role(const Role& role) {
  RolePolicy p;
  p.name = role.name;
  for (const auto& raw : role.deny) {
    std::string tool(text::trim(raw));
    if (tool.empty()) continue;
    if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
      add_kind(p, "edit");
      add_kind(p, "delete");
      add_kind(p, "move");
      p.read_only = true;
    } else if (tool == "Bash") {
      add_kind(p, "execute");
    } else if (tool == "Read") {
      add_kind(p, "read");
    } else if (tool == "Grep" || tool == "Glob") {
      add_kind(p, "search");
    } else if (tool == "WebFetch" || tool == "WebSearch") {
      add_kind(p, "fetch");
    } else {
      p.unmapped.push_back(tool);
    }
  }
  if (!role.model.empty()) p.notes.push_back("model");
  if (!role.effort.empty()) p.notes.push_back("effort");
  if (!role.allow.empty()) p.notes.push_back("allowed tools");
  if (role.permission != "default") p.notes.push_back("permission style " + role.permission);
  return p;
}

std::expected<RolePolicy, std::string> agent_role_rules(const std::filesystem::path& data_dir,
                                                        const AgentProfile& profile,
                                                        const std::optional<std::string>& role) {
  if (!role) return RolePolicy{};
  RoleRegistry registry = load_roles_registry(data_dir);
  const Role* by_id = nullptr;
  // The first role of that id, in the registry's order.
  const auto first_with = [&](std::string_view id) -> const Role* {
    for (const auto& r : registry.roles)
      if (r.id == id) return &r;
    return nullptr;
  };
  by_id = first_with(*role);
  if (!by_id) by_id = first_with(role_profile_alias(*role));
  if (by_id && registry.enforce_rights && profile.driver != "claude-pty" && is_worker_profile(*by_id))
    return std::unexpected(
        by_id->name + " has rights enforced by Ondrel, which " + profile.name +
        " cannot take yet. Start it with Claude Code, or turn off \u201cEnforce role rights\u201d in "
        "Settings \u203a Roles.");
  std::string trimmed(text::trim(*role));
  if (trimmed.empty()) return RolePolicy{};
  auto found = find_role(data_dir, trimmed);
  if (!found)
    return std::unexpected("The role \u201c" + trimmed +
                           "\u201d no longer exists (Settings \u203a Roles), so Ondrel cannot hold " + profile.name +
                           " to its rules. Pick a role that exists.");
  RolePolicy p = rules_of_role(*found);
  if (!p.unmapped.empty())
    return std::unexpected("The " + p.name + " role denies " + joined(p.unmapped) +
                           ", which Ondrel cannot enforce on " + profile.name +
                           " (only whole tool kinds). Use Claude Code for this role, or change the role in Settings "
                           "\u203a Roles.");
  if (!p.kinds.empty() && !profile.caps.approvals)
    return std::unexpected(profile.name + " runs tools without asking for approval, so Ondrel cannot hold it to the " +
                           p.name + " role (it " + (p.read_only ? "never edits files" : "denies some tools") +
                           "). Pick another agent for this role.");
  return p;
}

std::string explain_permission_mode(const RolePolicy& p, const std::optional<std::string>& mode) {
  std::vector<std::string> parts;
  if (p.read_only) parts.push_back("file edits are rejected");
  std::vector<std::string> other;
  for (const auto& k : p.kinds)
    if (k != "edit" && k != "delete" && k != "move") other.push_back(k);
  if (!other.empty()) parts.push_back(joined(other) + " calls are rejected");
  if (mode) parts.push_back("mode " + *mode);
  std::string s = p.name + " role: " + (parts.empty() ? std::string("no tool rules") : joined(parts));
  if (!p.kinds.empty() || !p.unmapped.empty())
    s += " (when the agent asks for approval; its own auto-approve settings bypass this)";
  if (!p.notes.empty()) s += ". Not applied here: " + joined(p.notes);
  return s + ".";
}

Json rules_json(const RolePolicy& p) {
  Json out = Json::object();
  out["name"] = p.name;
  out["kinds"] = p.kinds;
  out["unmapped"] = p.unmapped;
  out["notes"] = p.notes;
  out["no_edits"] = p.read_only;
  return out;
}

RolePolicy role_policy_from_rules(const Json& rules) {
  RolePolicy p;
  if (!rules.is_object()) return p;
  auto texts = [&](const char* key) {
    std::vector<std::string> out;
    auto it = rules.find(key);
    if (it != rules.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  if (rules.contains("name") && rules["name"].is_string()) p.name = rules["name"].get<std::string>();
  p.kinds = texts("kinds");
  p.unmapped = texts("unmapped");
  p.notes = texts("notes");
  if (rules.contains("no_edits") && rules["no_edits"].is_boolean()) p.read_only = rules["no_edits"].get<bool>();
  return p;
}

}  // namespace ondrel::acp
