#include "features/attach/attach_plan.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include "base/json_store.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/attach/claude_config.hpp"
#include "features/attach/companion_locate.hpp"
#include "features/attach/project_root.hpp"
#include "features/attach/session_mcp.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoProject =
    "No project pinned: this folder is too broad for tasks and the agent bus. Start the session in a project folder.";
constexpr const char* kGovernorHooksRun = "Runs in Ondrel's hooks.";

AttachPart note(bool on, std::string value, std::string why) { return {on, std::move(value), std::move(why), false}; }

std::string joined_kinds(const std::set<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) out += (out.empty() ? "" : ", ") + k;
  return out;
}

bool covers_everything(std::string_view pattern) {
  auto t = text::trim(pattern);
  return t.empty() || t == "*" || t == ".*";
}

// The native tools that no rewriting hook covers in this session.
std::vector<std::string> uncovered_search_tools(const SettingsScan& scan, const HookList& added) {
  std::set<std::string> covered;
  for (const char* kind : {"hook rewrite-enforce", "hook rewrite", "hook redirect"})
    if (auto it = scan.hooks.find(std::string("PreToolUse ") + kind); it != scan.hooks.end())
      covered.insert(it->second.begin(), it->second.end());
  for (const auto& pair : added) {
    if (pair.event != "PreToolUse") continue;
    auto hooks = pair.group.find("hooks");
    if (hooks == pair.group.end() || !hooks->is_array() || hooks->empty() || !(*hooks)[0].is_object()) continue;
    auto command = (*hooks)[0].find("command");
    if (command == (*hooks)[0].end() || !command->is_string()) continue;
    auto kind = companion_hook_subcommand(command->get_ref<const std::string&>());
    if (!kind || (*kind != "hook rewrite" && *kind != "hook redirect" && *kind != "hook rewrite-enforce")) continue;
    std::string matcher = pair.group.value("matcher", "");
    if (covers_everything(matcher)) covered.insert(".*");
    for (size_t start = 0;;) {
      size_t bar = matcher.find('|', start);
      covered.emplace(text::trim(
          std::string_view(matcher).substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  if (std::any_of(covered.begin(), covered.end(), [](const auto& p) { return covers_everything(p); })) return {};
  std::vector<std::string> out;
  for (const char* tool : {"Bash", "Read", "Grep", "Glob"})
    if (!covered.contains(tool)) out.push_back(tool);
  return out;
}

std::optional<std::string> drift_note(const CapabilityRecord& caps) {
  auto fixture = governor_fixture().find("ondrel_version");
  if (fixture == governor_fixture().end() || !fixture->is_string() || !caps.version) return std::nullopt;
  const std::string made = *fixture;
  if (*caps.version == made) return std::nullopt;
  return "Ondrel " + *caps.version + " is installed; the app's hook set was made with " + made +
         ". The next app update brings the set for " + *caps.version + ".";
}

// ---- SipHash-1-3

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::array<uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

std::string hex16(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string settings_hash(const HookSetAdditions& a, bool queen, const std::optional<std::string>& key_helper) {
  Json list = Json::array();
  for (const auto& pair : a.hooks) list.push_back(Json::array({pair.event, pair.group}));
  std::string bytes = json::dump(list);
  bytes += '\xff';
  for (bool b : {a.allow_ctx_tools, a.allow_server, a.deny_native_search, queen}) bytes += char(b ? 1 : 0);
  bytes += char(key_helper ? 1 : 0);
  bytes.append(7, '\0');
  if (key_helper) bytes += *key_helper + '\xff';
  return hex16(siphash13(bytes));
}

std::string base_name(const fs::path& base) {
  std::string stem = base.stem().native();
  return stem.empty() || !text::is_valid_utf8(stem) ? "claude-hooks" : stem;
}

void drop_pairs(EnvPairs& env, const std::string& name) {
  std::erase_if(env, [&](const auto& p) { return p.first == name; });
}

}  // namespace

namespace {
std::mutex g_caps_source_mu;
std::function<CapabilityRecord()> g_caps_source;
}  // namespace

CapabilityRecord cached_capabilities() {
  std::function<CapabilityRecord()> source;
  {
    std::lock_guard lk(g_caps_source_mu);
    source = g_caps_source;
  }
  return source ? source() : CapabilityRecord{};
}

void set_capability_source(std::function<CapabilityRecord()> source) {
  std::lock_guard lk(g_caps_source_mu);
  g_caps_source = std::move(source);
}

uint64_t siphash13(std::string_view bytes) {
  std::array<uint64_t, 4> v{0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL};
  const size_t n = bytes.size();
  size_t i = 0;
  auto word = [&](size_t at, size_t count) {
    uint64_t m = 0;
    for (size_t k = 0; k < count; ++k) m |= uint64_t(uint8_t(bytes[at + k])) << (8 * k);
    return m;
  };
  for (; i + 8 <= n; i += 8) {
    uint64_t m = word(i, 8);
    v[3] ^= m;
    sip_round(v);
    v[0] ^= m;
  }
  uint64_t last = word(i, n - i) | (uint64_t(n & 0xff) << 56);
  v[3] ^= last;
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

HookChoice choose_hook_set(const std::optional<std::string>& companion, const SettingsScan& scan,
                           std::string_view session_id, AttachMode mode, const CapabilityRecord& caps,
                           const EnvPairs& env, const AttachPart& proxy) {
  HookChoice out;
  AttachPlan& plan = out.plan;
  plan.session_id = std::string(session_id);
  plan.proxy = proxy;
  out.identity_env = session_identity_env(session_id);
  out.env = env;

  if (scan.mcp_scope) {
    plan.mcp = note(true, "Your setup",
                    "Your Claude setup (" + *scan.mcp_scope +
                        " scope) already has the ondrel MCP server; the app adds none, so it does not run twice.");
  } else if (!companion) {
    plan.mcp = note(
        false, "Off",
        "ondrel was not found (login PATH, ~/.cargo/bin, Homebrew). Install Ondrel, then restart the session.");
  } else {
    plan.mcp = note(
        true, "Session",
        "The app hands this session Ondrel's MCP server as its governor setup writes it (tools load on demand).");
    out.mcp_server = session_mcp_config(*companion)["mcpServers"]["ondrel"];
  }

  HookList governor = companion ? governor_hook_pairs(*companion) : HookList{};
  HookList& entries = out.additions.hooks;
  const std::string user_kinds = joined_kinds(scan.kinds);
  if (scan.kinds.contains("hook govern")) {
    plan.governor = note(true, "Your setup", "Your Ondrel setup is the governor profile.");
    if (companion) entries = narrow_covered_hook_entries(governor, scan.hooks);
    if (entries.empty())
      plan.hooks = note(
          true, "Your setup",
          "Your Claude settings already run Ondrel's governor hooks; the app adds none, so nothing runs twice.");
    else
      plan.hooks = note(true, "Your setup + session",
                        "Your Claude settings run Ondrel's governor hooks; the app adds what they leave out (" +
                            join_entry_labels(entries) + "), so nothing runs twice.");
  } else if (!scan.kinds.empty()) {
    const bool armed = companion && caps.profile_env &&
                       std::find(caps.profiles.begin(), caps.profiles.end(), "governor") != caps.profiles.end();
    if (armed) {
      out.env.emplace_back(*caps.profile_env, "governor");
      out.profile_var = caps.profile_env;
      entries = narrow_covered_hook_entries(governor, scan.hooks);
      plan.governor = note(true, "Session",
                           "Your standard hooks act as the governor in this session (" + *caps.profile_env +
                               "=governor); the app adds the govern events.");
    } else {
      if (companion) entries = keep_observe_and_enforce_entries(narrow_covered_hook_entries(governor, scan.hooks));
      plan.governor = note(
          false, "Off · your global standard setup",
          "Your Claude settings run Ondrel's standard hooks, and the governor would compete with them. "
          "This Ondrel has no per-session governor profile yet. Run once: ondrel init --agent claude "
          "--mode governor-mcp");
    }
    if (entries.empty())
      plan.hooks = note(true, "Your setup",
                        "Your Claude settings already run Ondrel's hooks (" + user_kinds +
                            "); the app does not add them again.");
    else
      plan.hooks = note(true, "Your setup + session",
                        "Your Claude settings run Ondrel's hooks (" + user_kinds +
                            "); the app adds what they leave out (" + join_entry_labels(entries) +
                            "), so nothing runs twice.");
  } else if (!companion) {
    plan.hooks = note(false, "Off", "ondrel was not found, so its hooks cannot run.");
    plan.governor = note(false, "Off", kGovernorHooksRun);
  } else {
    entries = governor;
    plan.hooks = note(
        true, "Session",
        "Ondrel's hooks run in this session (the app's --settings file), as its governor setup installs them.");
    plan.governor = note(
        true, "Session",
        "The governor shapes tool results (hook govern after Read, Bash and edits, and around compaction).");
  }

  if (plan.hooks.on) {
    auto uncovered = uncovered_search_tools(scan, entries);
    if (!uncovered.empty()) {
      std::string tools;
      for (const auto& t : uncovered) tools += (tools.empty() ? "" : ", ") + t;
      plan.hooks = note(false, "Partly",
                        "Native " + tools +
                            " pass no Ondrel hook in this session: your Claude settings leave them out and ondrel was "
                            "not found to add them. Install Ondrel, then restart the session.");
    }
  }

  const bool mcp_on = plan.mcp.on;
  out.additions.allow_ctx_tools = out.mcp_server.has_value();
  if (mode == AttachMode::Replace && mcp_on) {
    plan.mode = AttachMode::Replace;
    plan.mode_why =
        "Native Grep and Glob are denied in this session's settings, so search goes through Ondrel (Read stays for "
        "edits). If the ondrel server does not start, restart the session.";
  } else if (mode == AttachMode::Replace) {
    plan.mode = AttachMode::Hybrid;
    plan.mode_why = "Replace needs the ondrel MCP server, which this session does not have; native tools stay.";
  } else if (mode == AttachMode::Unset && mcp_on) {
    plan.mode = AttachMode::Replace;
    plan.mode_why =
        "Replace is the default with Ondrel: native Grep and Glob are denied in this session's settings, so search "
        "goes "
        "through Ondrel (Read stays for edits). Choose Hybrid per project (project menu › Ondrel). If the ondrel "
        "server "
        "does not start, restart the session.";
  } else {
    plan.mode = AttachMode::Hybrid;
    plan.mode_why = "Ondrel's tools and hooks next to the native ones.";
  }
  out.additions.deny_native_search = plan.mode == AttachMode::Replace;
  plan.drift = drift_note(caps);
  return out;
}

void add_rights_hook(HookSetAdditions& additions, AttachPlan& plan, const std::optional<std::string>& companion) {
  if (!companion) return;
  additions.hooks.push_back(rights_hook_pair(shell_word(*companion)));
  plan.hooks.why = std::string(
      text::trim(plan.hooks.why + " The role's rights: PreToolUse Edit|Write|MultiEdit|NotebookEdit|Bash (rights)."));
}

void gather_claude_attach_input(ClaudeAttachInput& in) {
  in.companion = find_ondrel_cli();
  in.caps = cached_capabilities();
  in.scan = read_claude_settings_scopes(claude_config_dir(), claude_json_path(), in.folder);
  if (auto login = last_login_env()) {
    if (auto it = login->find("ANTHROPIC_BASE_URL"); it != login->end() && !text::trim(it->second).empty())
      in.login_base_url = std::string(text::trim(it->second));
    if (auto it = login->find("ANTHROPIC_CUSTOM_HEADERS"); it != login->end()) in.login_headers = it->second;
  }
}

ClaudeAttachResult plan_claude_attach(const ClaudeAttachInput& in) {
  ClaudeAttachResult out;
  ModelAccessRouteInput route{in.access,        in.verified,
                              in.port,          in.scan.base_url ? in.scan.base_url : in.login_base_url,
                              in.login_headers, in.caps.session_header.value_or(kDefaultSessionHeader),
                              in.session_id};
  ProxyRoute proxy = route_with_model_access(route);
  AttachMode mode = in.queen && in.mode == AttachMode::Unset ? AttachMode::Hybrid : in.mode;
  HookChoice choice = choose_hook_set(in.companion, in.scan, in.session_id, mode, in.caps, proxy.env, proxy.note);
  out.plan = std::move(choice.plan);
  out.identity_env = std::move(choice.identity_env);
  out.env = std::move(choice.env);
  HookSetAdditions& additions = choice.additions;

  if (in.queen) out.env.emplace_back("ONDREL_AGENT_ROLE", "queen");
  else if (in.rights) add_rights_hook(additions, out.plan, in.companion);

  auto root = main_checkout_of(in.folder, non_project_folders());
  if (root) out.env.emplace_back("ONDREL_PROJECT_ROOT", *root);
  else if (out.plan.mcp.on)
    out.plan.mcp.why = out.plan.mcp.why.empty() ? kNoProject : out.plan.mcp.why + " " + kNoProject;

  Json settings = read_json_file(in.base_settings).value_or(Json::object());
  if (additions.allow_ctx_tools) {
    std::optional<std::string> permission = in.permission_mode;
    if (!permission && settings.is_object())
      if (auto p = settings.find("permissions"); p != settings.end() && p->is_object())
        if (auto d = p->find("defaultMode"); d != p->end() && d->is_string()) permission = d->get<std::string>();
    additions.allow_server = permission && (*permission == "acceptEdits" || *permission == "auto");
  }
  std::optional<std::string> helper;
  if (in.access && in.access->label == "Ondrel balance") helper = in.key_helper;
  const std::string base = base_name(in.base_settings);
  const fs::path folder = in.base_settings.parent_path();
  const std::string mode_word = out.plan.mode == AttachMode::Replace ? "replace" : "hybrid";
  const fs::path settings_path = folder / (base + "-qv-" + mode_word + "-" +
                                           settings_hash(additions, in.queen, helper) + ".json");

  settings = merge_hooks_and_permissions(std::move(settings), additions);
  if (helper && settings.is_object()) settings["apiKeyHelper"] = *helper;
  if (auto w = write_json_file_atomic(settings_path, settings); w) {
    out.settings_path = settings_path;
    out.rights_hook = in.rights && !in.queen &&
                      std::any_of(additions.hooks.begin(), additions.hooks.end(), [](const HookPair& p) {
                        auto hooks = p.group.find("hooks");
                        if (hooks == p.group.end() || !hooks->is_array() || hooks->empty()) return false;
                        auto command = (*hooks)[0].find("command");
                        return command != (*hooks)[0].end() && command->is_string() &&
                               companion_hook_subcommand(command->get_ref<const std::string&>()) == "hook rights";
                      });
  } else {
    if (choice.profile_var) {
      drop_pairs(out.env, *choice.profile_var);
      drop_pairs(out.identity_env, *choice.profile_var);
    }
    AttachPart failed = note(false, "Off", "The app could not write the session's settings: " + w.error().sentence);
    if (!additions.hooks.empty()) {
      out.plan.hooks = failed;
      out.plan.governor = note(false, "Off", kGovernorHooksRun);
    } else {
      out.plan.governor = failed;
    }
  }

  if (choice.mcp_server) {
    Json config = Json::object();
    config["mcpServers"]["ondrel"] = *choice.mcp_server;
    fs::path mcp_path = folder / "ondrel-mcp.json";
    if (root) {
      Json& entry = config["mcpServers"]["ondrel"];
      if (!entry.contains("env") || !entry["env"].is_object()) entry["env"] = Json::object();
      entry["env"]["ONDREL_PROJECT_ROOT"] = *root;
      entry["env"]["CLAUDE_PROJECT_DIR"] = *root;
      mcp_path = folder / (base + "-qv-mcp-" + hex16(siphash13(*root + '\xff')) + ".json");
    }
    if (auto w = write_json_file_atomic(mcp_path, config); w) out.mcp_config_path = mcp_path;
    else out.plan.mcp = note(false, "Off", "The app could not write the MCP config: " + w.error().sentence);
  }
  return out;
}

TerminalAttachResult attach_notes(Json settings, const std::optional<std::string>& companion, const SettingsScan& scan,
                                  const CapabilityRecord& caps, std::string_view session_id, AttachMode mode,
                                  bool queen, std::string_view place, const ProxyCheck& check, std::string_view role,
                                  bool rights) {
  TerminalAttachResult out;
  ProxyRoute proxy = decide_proxy_route(check, caps.session_header, scan.base_url, scan.custom_headers, session_id,
                                        queen ? std::string_view("queen") : role, place);
  AttachMode planned = queen && mode == AttachMode::Unset ? AttachMode::Hybrid : mode;
  HookChoice choice = choose_hook_set(companion, scan, session_id, planned, caps, proxy.env, proxy.note);
  if (!queen && rights) add_rights_hook(choice.additions, choice.plan, companion);
  out.identity_env = std::move(choice.identity_env);
  if (queen) out.identity_env.emplace_back("ONDREL_AGENT_ROLE", "queen");
  out.env = std::move(choice.env);
  out.plan = std::move(choice.plan);
  out.settings = merge_hooks_and_permissions(std::move(settings), choice.additions);
  if (choice.mcp_server) {
    Json config = Json::object();
    config["mcpServers"]["ondrel"] = std::move(*choice.mcp_server);
    out.mcp_config = std::move(config);
  }
  out.routed = proxy.routed;
  return out;
}

}  // namespace ondrel
