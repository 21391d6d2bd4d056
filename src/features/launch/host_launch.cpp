#include "features/launch/host_launch.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/files.hpp"
#include "features/attach/hook_receiver.hpp"
#include "features/attach/host_settings.hpp"
#include "features/attach/session_identity.hpp"
#include "features/host_hygiene/forwarding.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/launch/agent_args.hpp"
#include "features/launch/spawn.hpp"
#include "features/remote/host_conversations.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/probe.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/text_util.hpp"
#include "features/rights/repo_probe.hpp"
#include "features/roles/roles.hpp"
#include "features/updates/session_list.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;
using process::shell_quote;

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Marks the project folder trusted in the host's ~/.claude.json so Claude
// Code does not stop at its trust question there. A file that does not
// parse (perhaps half written by a running Claude Code) is never replaced.
constexpr std::string_view kTrustProgram = R"PY(import json, os, sys, secrets
home = os.path.expanduser("~")
path = os.path.join(home, ".claude.json")
folder = sys.argv[1]
doc = None
try:
    with open(path, "r", encoding="utf-8") as f:
        doc = json.load(f)
except FileNotFoundError:
    doc = {}
except Exception as e:
    print("unparsable " + str(e).replace("\n", " "))
    doc = None
if not isinstance(doc, dict):
    doc = None
if doc is None:
    print("skipped")
else:
    projects = doc.setdefault("projects", {})
    if not isinstance(projects, dict):
        raise SystemExit("projects is not an object")
    entry = projects.setdefault(folder, {})
    if not isinstance(entry, dict):
        raise SystemExit("the project entry is not an object")
    changed = False
    if entry.get("hasTrustDialogAccepted") is not True:
        entry["hasTrustDialogAccepted"] = True
        changed = True
    if doc.get("lspRecommendationDisabled") is not True:
        doc["lspRecommendationDisabled"] = True
        changed = True
    if changed:
        tmp = path + ".cloud-" + str(os.getpid()) + "-" + secrets.token_hex(6) + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc, indent=2, ensure_ascii=True))
        os.rename(tmp, path)
        print("written")
    else:
        print("kept")
ids = set()
base = os.path.join(home, ".claude", "plugins")
mk = os.path.join(base, "marketplaces")
try:
    markets = sorted(os.listdir(mk))
except Exception:
    markets = []
for m in markets:
    try:
        with open(os.path.join(mk, m, ".claude-plugin", "marketplace.json"), encoding="utf-8") as f:
            data = json.load(f)
        for p in data.get("plugins") or []:
            name = p.get("name") if isinstance(p, dict) else None
            if name and ("-lsp" in name or "lspServers" in p):
                ids.add(name + "@" + m)
    except Exception:
        pass
try:
    with open(os.path.join(base, "installed_plugins.json"), encoding="utf-8") as f:
        inst = json.load(f).get("plugins") or {}
    for k in inst:
        if "-lsp" in k.split("@", 1)[0]:
            ids.add(k)
except Exception:
    pass
print("@@lsp")
for i in sorted(ids):
    print(i)
)PY";

std::optional<std::string> block(const MarkerSections& s, std::string_view tag) {
  auto it = s.find(tag);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> block_path(const MarkerSections& s, std::string_view tag) {
  auto b = block(s, tag);
  if (!b) return std::nullopt;
  std::string v(text::trim(*b));
  if (v.empty() || v.front() != '/') return std::nullopt;
  return v;
}

std::optional<Json> block_json(const MarkerSections& s, std::string_view tag) {
  auto b = block(s, tag);
  if (!b || text::trim(*b).empty()) return std::nullopt;
  auto v = json::parse(text::trim(*b));
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> block_raw(const MarkerSections& s, std::string_view tag) {
  auto b = block(s, tag);
  if (!b || text::trim(*b).empty()) return std::nullopt;
  return b;
}

// One lock per host and session for writing its files there.
std::shared_ptr<std::mutex> session_file_lock(const std::string& alias, const std::string& id) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& slot = locks[alias + '\x01' + id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

std::string host_launch_probe_script(std::string_view folder, bool claude) {
  std::string s;
  s += "d=" + shell_quote_remote_path(folder) + "\n";
  s += with_realpath_prelude("d");
  s += "[ -d \"$d\" ] || { echo @@nodir; exit 8; }\n";
  s += "d=$(realpath -- \"$d\")\n";
  s += "echo @@home; printf '%s\\n' \"$HOME\"; echo @@cwd; printf '%s\\n' \"$d\"; echo @@bin; command -v ondrel\n";
  s += "echo; echo @@caps; __caps=$(ondrel capabilities --json 2>/dev/null); printf '%s\\n' \"$__caps\"; "
       "ondrel --version 2>/dev/null\n";
  const std::pair<const char*, const char*> files[] = {{"user", "\"$HOME/.claude/settings.json\""},
                                                        {"proj", "\"$d/.claude/settings.json\""},
                                                        {"local", "\"$d/.claude/settings.local.json\""},
                                                        {"mcp", "\"$d/.mcp.json\""},
                                                        {"state", "\"$HOME/.claude.json\""}};
  for (const auto& [tag, path] : files)
    s += std::string("echo; echo @@") + tag + "; cat " + path + " 2>/dev/null; echo\n";
  if (claude) {
    s += "echo; echo @@trust\n";
    s += "python3 - \"$d\" 2>&1 <<'CLOUD_TRUST'\n" + std::string(kTrustProgram) + "CLOUD_TRUST\n";
  }
  return s;
}

std::expected<HostLaunchProbe, std::string> parse_host_launch_probe(std::string_view alias, std::string_view folder,
                                                                    std::string_view out) {
  const std::string host(alias);
  auto sections = parse_marker_lines(text::utf8_lossy(out));
  if (sections.contains("jail")) return std::unexpected(outside_allowed_sentence(folder, alias));
  if (sections.contains("nodir")) return std::unexpected(std::string(folder) + " is not a folder on " + host + ".");
  HostLaunchProbe p;
  auto home = block_path(sections, "home");
  if (!home) return std::unexpected("the remote home is unknown");
  p.home = *home;
  if (auto trust = block(sections, "trust"); trust && trust->find("unparsable") != std::string::npos)
    std::fprintf(stderr, "remote %s: ~/.claude.json was not changed (%s); the next start tries again\n", host.c_str(),
                 std::string(text::trim(*trust)).c_str());
  auto cwd = block_path(sections, "cwd");
  if (!cwd) return std::unexpected("the remote folder is unknown");
  p.cwd = *cwd;
  p.ondrel_bin = block_path(sections, "bin");
  if (auto caps = block(sections, "caps")) p.capabilities = *caps;
  // The proxy check belongs to the companion tool's model proxy, which this
  // build does not verify on hosts: such a session counts as unverified.
  p.proxy_why = "the host did not report its Ondrel proxy";
  if (auto lsp = block(sections, "lsp"))
    for (auto line : lines_of(*lsp)) {
      std::string id(text::trim(line));
      bool ok = !id.empty() && id.size() <= 200;
      for (char c : id)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '@' || c == '_');
      if (ok) p.lsp_plugins.push_back(id);
    }
  p.user_settings = block_json(sections, "user");
  p.project_settings = block_json(sections, "proj");
  p.local_settings = block_json(sections, "local");
  p.mcp_json = block_raw(sections, "mcp");
  p.claude_state = block_raw(sections, "state");
  return p;
}

std::expected<HostLaunchProbe, std::string> host_launch_probe(const std::string& alias, const std::string& folder,
                                                              bool claude) {
  if (!is_valid_remote_path(folder)) return std::unexpected(outside_allowed_sentence(folder, alias));
  auto ran = run_host_bash(alias, host_launch_probe_script(folder, claude), 25s);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code == 255) return std::unexpected(explain_ssh_error(alias, ran->err));
  return parse_host_launch_probe(alias, folder, ran->out);
}

std::expected<void, std::string> write_host_session_files(const std::string& alias, const std::string& home,
                                                          const std::string& id, const HostFiles& files) {
  auto lock = session_file_lock(alias, id);
  std::lock_guard hold(*lock);
  const std::string folder = host_session_dir(home);
  // The contents travel on standard input, never on a command line.
  std::string s = "set -e\numask 077\nmkdir -p " + shell_quote(folder) + "\ncd " + shell_quote(folder) + "\n";
  for (const auto& [name, content] : files) {
    if (!is_safe_file_name(name)) return std::unexpected("not a file name for the host: " + name);
    s += "__t=$(mktemp " + shell_quote("." + name + ".cloud-") + "XXXXXXXXXX)\n";
    s += "base64 -d > \"$__t\" <<'CLOUD_EOF'\n" + encode_base64(content) + "\nCLOUD_EOF\n";
    s += "mv -f \"$__t\" " + shell_quote(name) + "\n";
  }
  auto ran = run_host_bash(alias, s, 30s);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code == 255) return std::unexpected(explain_ssh_error(alias, ran->err));
  if (!ran->success)
    return std::unexpected(alias + ": the session's files could not be written there (" +
                           std::string(text::trim(ran->err)) + ")");
  return {};
}

std::expected<HostLines, std::string> host_session_lines(const SpawnRequest& r, std::string_view home,
                                                         std::string_view agent_args) {
  HostLines out;
  if (r.kind == "claude") {
    if (!r.claude_session_id) return std::unexpected("missing claude session id");
    if (!is_valid_claude_session_id(*r.claude_session_id)) return std::unexpected("invalid claude session id");
    const std::string& cid = *r.claude_session_id;
    std::string prompt;
    if (r.prompt && !r.resume) {
      std::string trimmed(text::trim(*r.prompt));
      if (!trimmed.empty()) prompt = " -- " + shell_quote(trimmed);
    }
    const std::string settings_name = "settings-" + r.id + ".json";
    // The launch puts the session's hook settings in place of this.
    out.files.emplace_back(settings_name, "{}");
    const std::string settings = shell_quote(host_session_dir(home) + "/" + settings_name);
    const std::string args(agent_args);
    out.resume = "claude --resume " + cid + " --settings " + settings + args + "; exec bash -l";
    out.start = std::string("claude ") + (r.resume ? "--resume" : "--session-id") + " " + cid + " --settings " +
                settings + args + prompt + "; exec bash -l";
    return out;
  }
  if (r.login) {
    auto line = agent_login_command(*r.login);
    if (!line) return std::unexpected("Unknown agent.");
    out.start = *line;
    out.resume = "true";
    return out;
  }
  if (given(r.tui)) {
    auto lines = agent_resume_command(*r.tui, r.prompt, r.resume);
    if (!lines) return std::unexpected("This agent does not run in a terminal on a host.");
    out.start = lines->first;
    out.resume = lines->second;
    return out;
  }
  out.start = out.resume = "exec bash -l";
  return out;
}

BriefFacts host_brief_facts(const std::string& host, const std::string& folder) {
  BriefFacts facts;
  auto ran = run_host_bash(host, rights::git_repo_probe_line(folder) + "\n", 8s);
  if (!ran || !ran->success) return facts;
  auto kinds = rights::remote_forge_kinds(text::utf8_lossy(ran->out));
  if (!kinds) return facts;
  facts.git = kinds->repository;
  facts.has_remote = facts.host_remote = kinds->has_remote;
  facts.gitlab = kinds->gitlab;
  facts.github = kinds->github;
  return facts;
}

std::string host_orchestrator_folder(const std::string& host) {
  auto cached = probe_cache_get(host, std::chrono::hours(24));
  return cached && cached->orch == "rovu-zavoz" ? "rovu-zavoz" : "ondrel-orchestrator";
}

std::expected<std::string, std::string> host_claude_settings(const AppState& state, const HostLaunchProbe& probe,
                                                             std::string_view orchestrator_folder) {
  auto text = read_file_bounded(state.settings_path, 4 << 20);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(state.settings_path.string() + ": the app's hook settings are not there");
  const std::string run_dir = probe.home + "/.local/share/reror-oradod/run";
  auto rewritten = rewrite_settings_for_remote({**text, state.settings_path.parent_path(), state.hook_port,
                                                state.hook_token, run_dir, orchestrator_folder});
  if (!rewritten) return std::unexpected(rewritten.error());
  auto doc = json::parse(*rewritten);
  if (!doc) return std::unexpected(doc.error());
  disable_plugins(*doc, probe.lsp_plugins);
  return json::dump(*doc, 2);
}

std::expected<HostLaunch, std::string> build_session_launch(AppState& state, const SpawnRequest& r) {
  const std::string host = *r.host;
  // What holds such sessions to their place (the Orchestrator's folder and
  // tools, a role's worktree and rights document) is not built for hosts:
  // they are refused rather than started without it.
  if (r.queen) return std::unexpected("The Orchestrator's sessions are not in this build yet, so the session was not started.");
  if (r.kind == "claude" && apply_role_to_launch(state.data_dir, false, r.role))
    return std::unexpected(
        "This role carries rights (its own worktree, a rights document, shared builds), and role rights are not in "
        "this build, so the session was not started.");
  // The host's socket leads back to the hook receiver before anything runs
  // there that may post to it.
  const host_hygiene::ForwardTokens tokens{host_hook_token(), state.hook_token, state.agent_token};
  if (auto failed = host_hygiene::hygiene_host_forward(host, state.hook_port, tokens)) return std::unexpected(*failed);
  auto probe = host_launch_probe(host, r.cwd, r.kind == "claude");
  if (!probe) return std::unexpected(probe.error());

  HostLaunch launch;
  launch.hook_port = state.hook_port;
  launch.tokens = tokens;
  launch.host = host;
  launch.id = r.id;
  launch.home = probe->home;
  launch.folder = probe->cwd;
  launch.cols = r.cols;
  launch.rows = r.rows;
  launch.env = {{"COLORTERM", "truecolor"},
                {"TERM_PROGRAM", "Ondrel-Workspace"},
                {"ONDREL_WS_SESSION", r.id},
                {"LANG", "en_US.UTF-8"}};
  for (auto& pair : session_identity_env(r.id)) launch.env.push_back(std::move(pair));

  std::string agent_args;
  if (r.kind == "claude") {
    AgentArgsRequest args;
    args.data_dir = state.data_dir;
    args.role = r.role;
    args.model = r.model;
    args.effort = r.effort;
    args.permission = r.permission;
    args.spawned_by = r.spawned_by;
    args.task = r.task;
    // A role's brief names the project's forges there; a failed probe
    // names none.
    if (r.role && !r.role->empty()) args.brief = host_brief_facts(host, launch.folder);
    args.brief.solo = r.solo;
    agent_args = agent_args_line(args);
  }
  auto lines = host_session_lines(r, launch.home, agent_args);
  if (!lines) return std::unexpected(lines.error());
  launch.start_line = lines->start;
  launch.resume_line = lines->resume;
  if (r.kind == "claude") {
    auto settings = host_claude_settings(state, *probe, host_orchestrator_folder(host));
    if (!settings) return std::unexpected(settings.error());
    for (auto& [name, content] : lines->files)
      if (name == "settings-" + r.id + ".json") content = std::move(*settings);
  }

  HostFiles files{{"tmux.conf", std::string(kPrivateTmuxConf)}};
  for (auto& f : lines->files) files.push_back(std::move(f));
  if (auto written = write_host_session_files(host, launch.home, r.id, files); !written)
    return std::unexpected(written.error());
  // Files of sessions that are gone go, once per host and run, off this path.
  if (auto keep = read_session_list(state.workspace_path))
    std::thread([host, list = std::move(*keep)] { (void)host_hygiene::sweep_host_session_files(host, list); })
        .detach();

  const bool reuse = r.resume && (r.kind == "claude" || !r.login);
  std::optional<HostRun> run;
  if (reuse) {
    auto same = check_host_session_same(host, r.id);
    if (!same) return std::unexpected(same.error());
    run = *same;
  }
  const bool fresh = !run;
  if (!run) {
    auto started = start_host_session(
        {host, launch.home, r.id, launch.folder, launch.env, launch.start_line, launch.cols, launch.rows});
    if (!started) return std::unexpected(started.error());
    run = *started;
    host_hygiene::drop_pending_end_on_start(host, r.id);
  }
  // Its transcript there is read only for a conversation started there.
  if (r.kind == "claude" && r.claude_session_id) remember_host_conversation(remote_data_dir(), host, *r.claude_session_id);
  launch.attach = attach_host_session_cmd(host, launch.home, r.id, *run, !fresh && r.replay, r.rows);
  return launch;
}

std::expected<std::vector<std::string>, std::string> reconnect_host_launch(const HostLaunch& launch) {
  if (auto failed = host_hygiene::hygiene_host_forward(launch.host, launch.hook_port, launch.tokens))
    return std::unexpected(*failed);
  auto same = check_host_session_same(launch.host, launch.id);
  if (!same) return std::unexpected(same.error());
  std::optional<HostRun> run = *same;
  if (!run) {
    auto started = start_host_session({launch.host, launch.home, launch.id, launch.folder, launch.env,
                                       launch.resume_line, launch.cols, launch.rows});
    if (!started) return std::unexpected(started.error());
    run = *started;
    host_hygiene::drop_pending_end_on_start(launch.host, launch.id);
  }
  return attach_host_session_cmd(launch.host, launch.home, launch.id, *run, false, launch.rows);
}

}  // namespace ondrel
