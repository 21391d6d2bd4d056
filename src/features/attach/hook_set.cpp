/*
 * Builds the hook groups and permission rules for a Claude settings object and merges them in.
 * governor_hook_pairs turns the embedded fixture into event and group pairs;
 * narrow_covered_hook_entries and keep_observe_and_enforce_entries then cut such a list down, and
 * merge_hooks_and_permissions appends what its additions hold. Groups are told apart by the
 * subcommand of their first hook together with their matcher. The functions take their input by
 * value or const reference and return new values, so the parsed fixture is the one lasting state
 * here.
 */
#include "features/attach/hook_set.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

// As "ondrel init --agent claude --mode governor-mcp" writes it in an empty
// HOME; the key order is the tool's own.
constexpr std::string_view kGovernorFixture = R"json({
  "generated_by": "scripts/ondrel-fixture.sh: ondrel init --agent claude --mode governor-mcp in an empty HOME (ONDREL_HOOK_BINARY=ondrel)",
  "ondrel_version": "3.12.17",
  "mcp_server": {
    "alwaysLoad": false,
    "args": [],
    "autoApprove": ["ctx_read", "ctx_shell", "shell", "ctx_search", "ctx_glob", "ctx_tree", "ctx_compose", "ctx_call",
      "ctx_patch", "ctx_preload", "ctx_compress", "ctx_metrics", "ctx_session", "ctx_knowledge", "ctx_discover",
      "ctx_delta", "ctx_edit", "ctx_dedup", "ctx_context", "ctx_graph", "ctx_outline", "ctx_callgraph", "ctx_cost",
      "ctx_heatmap", "ctx_gain", "ctx_expand", "ctx_pack", "ctx_artifacts", "ctx_proof", "ctx_verify", "ctx_execute",
      "ctx_feedback", "ctx_control", "ctx_discover_tools", "ctx_provider", "ctx_doc", "ctx_radar",
      "ctx_compress_memory", "ctx_load_tools", "ctx"],
    "env": {"ONDREL_GOVERNOR_ARM": "mcp", "ONDREL_RULES_INJECTION": "off"}
  },
  "settings": {
    "hooks": {
      "PostCompact": [
        {"hooks": [{"command": "ondrel hook govern", "timeout": 5, "type": "command"}], "matcher": ".*"}
      ],
      "PostToolUse": [
        {"hooks": [{"command": "ondrel hook govern", "timeout": 5, "type": "command"}],
         "matcher": "Read|Bash|Grep|Edit|Write|MultiEdit|NotebookEdit|REPL|Poll|mcp__ondrel__ctx_read"},
        {"hooks": [{"command": "ondrel hook observe", "timeout": 5, "type": "command"}], "matcher": "SendMessage"}
      ],
      "PreCompact": [
        {"hooks": [{"command": "ondrel hook govern", "timeout": 5, "type": "command"}], "matcher": ".*"}
      ],
      "PreToolUse": [
        {"hooks": [{"command": "ondrel hook rewrite-enforce", "onFailure": "continue", "type": "command"}],
         "matcher": "Bash|Read|Grep|Glob"},
        {"hooks": [{"command": "ondrel hook write-guard", "type": "command"}],
         "matcher": "Write|Edit|MultiEdit|NotebookEdit"}
      ],
      "SessionEnd": [
        {"hooks": [{"command": "ondrel hook observe", "timeout": 5, "type": "command"}], "matcher": ".*"}
      ],
      "SessionStart": [
        {"hooks": [{"command": "ondrel hook govern", "timeout": 5, "type": "command"}], "matcher": ".*"}
      ]
    }
  }
})json";

bool matches_everything(std::string_view matcher) {
  auto m = text::trim(matcher);
  return m.empty() || m == "*" || m == ".*";
}

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty text gives one empty piece, so
// joining the pieces with '|' restores the input.
std::vector<std::string> split_bars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t bar = s.find('|', start);
    out.emplace_back(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

std::string matcher_of(const Json& group) {
  auto m = group.find("matcher");
  return m != group.end() && m->is_string() ? m->get<std::string>() : std::string();
}

// The companion subcommand of the group's first hook.
std::optional<std::string> first_kind(const Json& group) {
  // A missing or wrongly typed level gives nullopt, which the callers treat as an unknown kind.
  // Later hooks of the group are not looked at.
  auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array() || hooks->empty()) return std::nullopt;
  const Json& first = (*hooks)[0];
  if (!first.is_object()) return std::nullopt;
  auto command = first.find("command");
  if (command == first.end() || !command->is_string()) return std::nullopt;
  return companion_hook_subcommand(command->get_ref<const std::string&>());
}

// Kinds whose presence makes a group of `kind` superfluous, itself included. The relation runs one
// way: "hook rewrite" covers "hook rewrite-enforce", not the reverse. The last return hands back a
// view of the caller's own text, which must outlive the result.
std::vector<std::string_view> covering_kinds(std::string_view kind) {
  if (kind == "hook rewrite-enforce") return {"hook rewrite-enforce", "hook rewrite", "hook redirect"};
  if (kind == "hook govern") return {"hook govern", "hook read-dedup"};
  return {kind};
}

// Appends each rule the array does not hold yet.
void add_rules(Json& permissions, const char* key, const std::vector<std::string>& rules) {
  // Leaves before the key is created, so no empty "allow" or "deny" list appears in the settings.
  if (rules.empty()) return;
  if (!permissions.contains(key)) permissions[key] = Json::array();
  Json& list = permissions[key];
  // A value of another type under the key is left as it stands.
  if (!list.is_array()) return;
  for (const auto& rule : rules)
    if (std::none_of(list.begin(), list.end(), [&](const Json& v) { return v.is_string() && v == rule; }))
      list.push_back(rule);
}

}  // namespace

// Parsed on the first call and kept until the process ends, so references into it stay valid. The
// text is a constant of the program, so a parse error ends the process at once instead of yielding
// no hooks.
const Json& governor_fixture() {
  static const Json fixture = [] {
    auto v = json::parse(kGovernorFixture);
    if (!v) {
      log_line("attach", "fixtures/ondrel-claude-governor-mcp.json does not parse: %s", v.error().c_str());
      std::abort();
    }
    return std::move(*v);
  }();
  return fixture;
}

std::string shell_word(std::string_view t) {
  bool plain = std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("+-./:@_").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(t);
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : t) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> companion_hook_subcommand(std::string_view command) { return ondrel_hook_kind(command); }

HookList governor_hook_pairs(std::string_view ondrel_path) {
  HookList out;
  const Json* hooks = nullptr;
  if (auto s = governor_fixture().find("settings"); s != governor_fixture().end() && s->is_object())
    if (auto h = s->find("hooks"); h != s->end() && h->is_object()) hooks = &*h;
  if (!hooks) return out;
  const std::string word = shell_word(ondrel_path);
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    // Iterates by value: the commands are rewritten in the copy, and the shared fixture keeps its
    // plain "ondrel".
    for (Json group : groups) {
      if (auto list = group.find("hooks"); list != group.end() && list->is_array())
        for (Json& hook : *list) {
          if (!hook.is_object() || !hook.contains("command") || !hook["command"].is_string()) continue;
          std::string command = hook["command"];
          // 7 is the length of "ondrel " with its space. With the path /opt/my tools/ondrel,
          // "ondrel hook govern" becomes '/opt/my tools/ondrel' hook govern.
          if (command.starts_with("ondrel ")) hook["command"] = word + " " + command.substr(7);
        }
      out.push_back({event, std::move(group)});
    }
  }
  return out;
}

// `hooks` maps "<event> <kind>", such as "PreToolUse hook redirect", to the matchers already
// present for it. Each matcher in a set is compared with a whole piece, so names must be separate
// entries: "Read|Grep" as one entry would cover neither. Groups of unknown kind pass through
// unchanged.
HookList narrow_covered_hook_entries(const HookList& pairs, const std::map<std::string, std::set<std::string>>& hooks) {
  HookList out;
  for (const auto& pair : pairs) {
    auto kind = first_kind(pair.group);
    if (!kind) {
      out.push_back(pair);
      continue;
    }
    std::set<std::string> covered;
    bool all = false;
    for (auto candidate : covering_kinds(*kind)) {
      auto it = hooks.find(pair.event + " " + std::string(candidate));
      if (it == hooks.end()) continue;
      if (std::any_of(it->second.begin(), it->second.end(), [](const auto& t) { return matches_everything(t); }))
        all = true;
      covered.insert(it->second.begin(), it->second.end());
    }
    if (all) continue;
    std::string matcher = matcher_of(pair.group);
    // A catch-all cannot be reduced by taking names out, so it stays whole even when some tools
    // are covered.
    if (matches_everything(matcher)) {
      out.push_back(pair);
      continue;
    }
    // Pieces stay as written, an empty one too.
    std::string kept;
    // Counts pieces instead of testing `kept` for emptiness, so a leading empty piece still gets
    // its bar. With "Read" and "Grep" covered, "Bash|Read|Grep|Glob" becomes "Bash|Glob"; with all
    // four covered the count stays 0 and the group is dropped.
    size_t pieces = 0;
    for (const auto& piece : split_bars(matcher)) {
      if (covered.contains(piece)) continue;
      if (pieces++) kept += '|';
      kept += piece;
    }
    if (!pieces) continue;
    HookPair narrowed = pair;
    narrowed.group["matcher"] = kept;
    out.push_back(std::move(narrowed));
  }
  return out;
}

// Unlike the narrowing above, this drops groups of unknown kind. The order of the rest is kept.
HookList keep_observe_and_enforce_entries(const HookList& pairs) {
  HookList out;
  for (const auto& pair : pairs)
    if (auto kind = first_kind(pair.group); kind && (*kind == "hook observe" || *kind == "hook rewrite-enforce"))
      out.push_back(pair);
  return out;
}

// A catch-all matcher is left out of the label: "SessionEnd (observe)", but "PostToolUse
// SendMessage (observe)". An unknown kind leaves the parentheses empty.
std::string hook_entry_label(const HookPair& pair) {
  std::string sub;
  if (auto kind = first_kind(pair.group))
    if (auto at = kind->find("hook "); at != std::string::npos) sub = kind->substr(at + 5);
  std::string matcher = matcher_of(pair.group);
  if (matches_everything(matcher)) return pair.event + " (" + sub + ")";
  return pair.event + " " + matcher + " (" + sub + ")";
}

std::string join_entry_labels(const HookList& pairs) {
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty()) out += ", ";
    out += hook_entry_label(pair);
  }
  return out;
}

// `companion_word` goes into the command as it is, so it must already be quoted for the shell, as
// shell_word does.
HookPair rights_hook_pair(std::string_view companion_word) {
  Json group = Json::object();
  group["matcher"] = "Edit|Write|MultiEdit|NotebookEdit|Bash";
  Json hook = Json::object();
  hook["type"] = "command";
  hook["command"] = std::string(companion_word) + " hook rights";
  group["hooks"] = Json::array({hook});
  return {"PreToolUse", std::move(group)};
}

// Existing entries stay in place and new ones go after them. Hook groups are appended without a
// check for duplicates, so merging the same additions twice doubles them, while permission rules
// are added once. A value of an unexpected type is left alone and its additions are skipped.
Json merge_hooks_and_permissions(Json settings, const HookSetAdditions& additions) {
  if (!settings.is_object()) return settings;
  if (!additions.hooks.empty()) {
    if (!settings.contains("hooks")) settings["hooks"] = Json::object();
    Json& hooks = settings["hooks"];
    if (hooks.is_object())
      for (const auto& pair : additions.hooks) {
        if (!hooks.contains(pair.event)) hooks[pair.event] = Json::array();
        if (Json& list = hooks[pair.event]; list.is_array()) list.push_back(pair.group);
      }
  }
  std::vector<std::string> allow, deny;
  if (additions.allow_ctx_tools) {
    for (const char* name : {"ctx_read", "ctx_search", "ctx_glob", "ctx_tree", "ctx_compose", "ctx_callgraph",
                             "ctx_graph", "ctx_outline", "ctx_expand", "ctx_knowledge", "ctx_session", "ctx_cost",
                             "ctx_gain", "ctx_metrics", "ctx_radar", "ctx_heatmap", "ctx_discover_tools"})
      allow.push_back(std::string("mcp__ondrel__") + name);
    // The rule for the whole server takes effect only together with allow_ctx_tools.
    if (additions.allow_server) allow.push_back("mcp__ondrel");
  }
  if (additions.deny_native_search) deny = {"Grep", "Glob"};
  // Without rules to add, no "permissions" object is created.
  if (allow.empty() && deny.empty()) return settings;
  if (!settings.contains("permissions")) settings["permissions"] = Json::object();
  Json& permissions = settings["permissions"];
  if (!permissions.is_object()) return settings;
  add_rules(permissions, "allow", allow);
  add_rules(permissions, "deny", deny);
  return settings;
}

}  // namespace ondrel
