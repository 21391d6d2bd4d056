#include "features/attach/session_mcp.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "features/attach/hook_set.hpp"

namespace ondrel {

namespace {

// Write tools (ctx_edit, ctx_shell ...) keep asking the person.
constexpr std::string_view kReadOnlyTools[] = {"ctx_read",          "ctx_glob",    "ctx_tree",      "ctx_cost",
                                               "ctx_gain",          "ctx_graph",   "ctx_radar",     "ctx_search",
                                               "ctx_expand",        "ctx_compose", "ctx_outline",   "ctx_session",
                                               "ctx_metrics",       "ctx_heatmap", "ctx_callgraph", "ctx_knowledge",
                                               "ctx_discover_tools"};

std::vector<std::string> prefixed(std::string_view prefix, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(std::string(prefix) + n);
  return out;
}

}  // namespace

Json session_mcp_config(std::string_view companion_path) {
  const Json& fixture = governor_fixture();
  Json entry = Json::object();
  if (auto it = fixture.find("mcp_server"); it != fixture.end()) entry = *it;
  entry["command"] = std::string(companion_path);
  if (auto approve = entry.find("autoApprove"); approve != entry.end() && approve->is_array()) {
    Json kept = Json::array();
    for (const auto& name : *approve)
      if (name.is_string() && std::find(std::begin(kReadOnlyTools), std::end(kReadOnlyTools),
                                        name.get_ref<const std::string&>()) != std::end(kReadOnlyTools))
        kept.push_back(name);
    *approve = std::move(kept);
  }
  Json servers = Json::object();
  servers["ondrel"] = std::move(entry);
  Json out = Json::object();
  out["mcpServers"] = std::move(servers);
  return out;
}

EnvPairs custom_headers_env(bool enabled, std::string_view header_name, std::string_view header_value,
                            const std::optional<std::string>& own) {
  if (!enabled) return {};
  std::string line = std::string(header_name) + ": " + std::string(header_value);
  // The person's headers stay as written; only their line ends go.
  if (own && !text::trim(*own).empty()) {
    std::string_view kept = *own;
    while (!kept.empty() && (kept.back() == '\r' || kept.back() == '\n')) kept.remove_suffix(1);
    line = std::string(kept) + "\n" + line;
  }
  return {{"ANTHROPIC_CUSTOM_HEADERS", std::move(line)}};
}

std::vector<std::string> qualified_tool_names(const std::vector<std::string>& names) {
  return prefixed("mcp__ondrel__", names);
}

}  // namespace ondrel
