#include "features/launch/host_launch.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app_api/app_state.hpp"
#include "base/env_pairs.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/host_hygiene/forwarding.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/host_hygiene/host_files.hpp"
#include "features/launch/agent_args.hpp"
#include "features/launch/profiles.hpp"
#include "features/launch/session_start.hpp"
#include "features/launch_plan/launch_plan.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/probe.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/shell_text.hpp"
#include "features/remote/ssh.hpp"
#include "features/remote/text_util.hpp"
#include "features/roles/brief_facts.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;
using process::shell_quote;

bool host_value_given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Claude Code runs there, for a worker or for the Orchestrator.
bool runs_claude(const HostStart& s) {
  return std::holds_alternative<HostClaude>(s.program) || std::holds_alternative<HostOrchestrator>(s.program);
}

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
            if isinstance(name, str) and name and ("-lsp" in name or "lspServers" in p):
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

// Checks that the companion's model proxy on the host answers, is the proxy
// and runs the host's own ondrel, starting it once when none answers. One
// JSON line: {"port", "verified", "why", "retry"}.
constexpr std::string_view kProxyProgram = R"PY(import json, os, shutil, subprocess, time, urllib.request
def out(port, verified, why, retry=False):
    print(json.dumps({"port": port, "verified": verified, "why": why, "retry": retry}))
    raise SystemExit(0)
try:
    caps = json.loads(os.environ.get("CLOUD_CAPS", "").strip() or "{}")
    proxy = caps.get("proxy") if isinstance(caps, dict) else None
except Exception:
    proxy = None
if not isinstance(proxy, dict):
    proxy = {}
if proxy.get("enabled") is False:
    out(None, False, "the Ondrel proxy is turned off there")
try:
    port = int(proxy.get("port", 4444))
except Exception:
    port = 4444
path = proxy.get("health_path") if isinstance(proxy.get("health_path"), str) else "/health"
service = proxy.get("health_service") if isinstance(proxy.get("health_service"), str) else "ondrel-proxy"
# The request goes straight to the port: a proxy the host's environment
# names (http_proxy) is never asked. An answer may be any JSON value, null
# among them; NONE is no answer.
NONE = object()
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def health():
    try:
        with direct.open("http://127.0.0.1:%d%s" % (port, path), timeout=1.5) as r:
            return json.loads(r.read(16384).decode("utf-8", "replace"))
    except Exception:
        return NONE
ondrel = shutil.which("ondrel")
ans = health()
if ans is NONE and ondrel:
    try:
        p = subprocess.Popen([ondrel, "proxy", "start", "--detach", "--port=%d" % port], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        p.wait(timeout=5)
    except Exception:
        pass
    for _ in range(25):
        ans = health()
        if ans is not NONE:
            break
        time.sleep(0.2)
    if ans is NONE:
        out(port, False, "no Ondrel proxy answers on 127.0.0.1:%d, and starting it failed" % port, True)
if ans is NONE:
    out(port, False, "no Ondrel proxy answers on 127.0.0.1:%d" % port)
if not isinstance(ans, dict) or ans.get("service") != service or not isinstance(ans.get("pid"), int) \
        or isinstance(ans.get("pid"), bool):
    out(port, False, "what answers on port %d is not the Ondrel proxy" % port)
inodes = set()
for name in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        with open(name) as f:
            rows = f.read().splitlines()[1:]
    except Exception:
        continue
    for row in rows:
        w = row.split()
        if len(w) > 9 and w[3] == "0A":
            try:
                if int(w[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(w[9])
            except Exception:
                pass
owners = set()
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        for fd in os.listdir("/proc/%s/fd" % pid):
            try:
                link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            except Exception:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                owners.add(int(pid))
    except Exception:
        continue
if not inodes or owners != {ans["pid"]}:
    out(port, False, "the process listening on port %d is not the one that answers as the Ondrel proxy" % port)
try:
    same = ondrel and os.path.realpath("/proc/%d/exe" % ans["pid"]) == os.path.realpath(ondrel) \
        and os.path.exists("/proc/%d/exe" % ans["pid"])
except Exception:
    same = False
if not same:
    out(port, False, "the proxy on port %d does not run this host's ondrel" % port)
out(port, True, "")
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

}  // namespace

void read_host_proxy_answer(const std::optional<std::string>& answer, HostLaunchProbe& p) {
  p.proxy_port.reset();
  p.proxy_retry = false;
  p.proxy_why = "the host did not report its Ondrel proxy";
  if (!answer) return;
  std::optional<Json> line;
  for (auto l : lines_of(*answer)) {
    std::string_view t = text::trim(l);
    if (!t.starts_with("{")) continue;
    if (auto v = json::parse(t)) line = *v;
    break;
  }
  if (!line || !line->is_object()) return;
  const Json& port = (*line)["port"];
  const Json& verified = (*line)["verified"];
  if (port.is_number_unsigned() && port.get<uint64_t>() > 0 && port.get<uint64_t>() < 65536 && verified.is_boolean() &&
      verified.get<bool>()) {
    p.proxy_port = static_cast<uint16_t>(port.get<uint64_t>());
    p.proxy_why.clear();
    return;
  }
  std::string why;
  if ((*line)["why"].is_string())
    why = text::first_chars(text::without_controls((*line)["why"].get<std::string>()), 200);
  p.proxy_why = text::trim(why).empty() ? "the host's Ondrel proxy could not be verified" : why;
  p.proxy_retry = (*line)["retry"].is_boolean() && (*line)["retry"].get<bool>();
}

std::string host_launch_probe_script(std::string_view folder, bool claude) {
  std::string s;
  s += "d=" + shell_quote_remote_path(folder) + "\n";
  s += with_realpath_prelude("d");
  s += "[ -d \"$d\" ] || { echo @@nodir; exit 8; }\n";
  s += "d=$(realpath -- \"$d\")\n";
  s += "echo @@home; printf '%s\\n' \"$HOME\"; echo @@cwd; printf '%s\\n' \"$d\"; echo @@bin; command -v ondrel\n";
  s += "echo; echo @@caps; __caps=$(ondrel capabilities --json 2>/dev/null); printf '%s\\n' \"$__caps\"; "
       "ondrel --version 2>/dev/null\n";
  // The project's own files come with whatever repository was cloned: one
  // that is not a regular file or is larger than kProjectFileLimit is not
  // sent (a FIFO would hold the probe up to its time limit).
  const struct {
    const char* tag;
    const char* path;
    bool project;
  } files[] = {{"user", "$HOME/.claude/settings.json", false},
               {"proj", "$d/.claude/settings.json", true},
               {"local", "$d/.claude/settings.local.json", true},
               {"mcp", "$d/.mcp.json", true},
               {"state", "$HOME/.claude.json", false}};
  const std::string limit = std::to_string(kProjectFileLimit);
  for (const auto& f : files) {
    s += std::string("echo; echo @@") + f.tag + "; __f=\"" + f.path + "\"; ";
    if (f.project)
      s += "if [ -f \"$__f\" ] && __n=$(wc -c <\"$__f\") && [ $__n -le " + limit +
           " ]; then cat -- \"$__f\"; fi 2>/dev/null\n";
    else s += "cat \"$__f\" 2>/dev/null\n";
  }
  if (claude) {
    s += "echo; echo @@trust\n";
    s += "python3 - \"$d\" 2>&1 <<'CLOUD_TRUST'\n" + std::string(kTrustProgram) + "CLOUD_TRUST\n";
    s += "echo; echo @@proxy\n";
    s += "CLOUD_CAPS=\"$__caps\" python3 - 2>/dev/null <<'CLOUD_PROXY' || echo '{\"verified\":false,\"why\":\"python3 "
         "could not check it\"}'\n" +
         std::string(kProxyProgram) + "CLOUD_PROXY\n";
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
    log_line("", "remote %s: ~/.claude.json was not changed (%s); the next start tries again", host.c_str(),
             std::string(text::trim(*trust)).c_str());
  auto cwd = block_path(sections, "cwd");
  if (!cwd) return std::unexpected("the remote folder is unknown");
  p.cwd = *cwd;
  p.ondrel_bin = block_path(sections, "bin");
  if (auto caps = block(sections, "caps")) p.capabilities = *caps;
  read_host_proxy_answer(block(sections, "proxy"), p);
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
  auto ran = TRY(sentence_only(run_host_bash(alias, host_launch_probe_script(folder, claude), 25s)));
  if (ran.exit_code == 255) return std::unexpected(explain_ssh_error(alias, ran.err));
  return parse_host_launch_probe(alias, folder, ran.out);
}

std::expected<void, std::string> write_host_session_files(const std::string& alias, const std::string& home,
                                                          const std::string& id, const HostFiles& files) {
  auto lock = session_file_lock(alias, id);
  std::lock_guard hold(*lock);
  return host_hygiene::host_write_file_b64(alias, host_session_dir(home), files);
}

std::expected<std::string, std::string> rewrite_mcp_config_for_remote(std::string_view text, uint16_t port,
                                                                      std::string_view run_dir) {
  auto doc = TRY(json::parse(text));
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (doc.is_object() && doc.contains("mcpServers") && doc["mcpServers"].is_object()) {
    Json& servers = doc["mcpServers"];
    for (auto it = servers.begin(); it != servers.end(); ++it) {
      Json& server = it.value();
      if (!server.is_object() || !server.contains("url") || !server["url"].is_string()) continue;
      const std::string url = server["url"].get<std::string>();
      if (!url.starts_with(prefix)) continue;
      const std::string rest = url.substr(prefix.size());
      const std::string endpoint = rest.substr(0, rest.find('/'));
      if (endpoint != "mcp" && endpoint != "agent") return std::unexpected("unknown app endpoint /" + endpoint);
      std::string key;
      if (server.contains("headers") && server["headers"].is_object() && server["headers"].contains("X-WS-Session") &&
          server["headers"]["X-WS-Session"].is_string())
        key = server["headers"]["X-WS-Session"].get<std::string>();
      Json bridge = Json::object();
      bridge["type"] = "stdio";
      bridge["command"] = "python3";
      bridge["args"] = Json::array({"-I", std::string(run_dir) + "/bridge.py", endpoint});
      bridge["env"] = Json::object({{"ONDREL_CLOUD_SESSION", key}});
      server = std::move(bridge);
    }
  }
  std::string out = json::dump(doc, 2);
  if (out.find(prefix) != std::string::npos)
    return std::unexpected("the MCP config still names this computer's channel");
  return out;
}

std::optional<std::string> proxy_refusal(bool via_verified_proxy, bool refuses, std::string_view note,
                                         std::string_view host) {
  if (via_verified_proxy || !refuses) return std::nullopt;
  constexpr std::string_view directly = " Claude goes to its provider directly with its own sign-in.";
  if (note.ends_with(directly)) note.remove_suffix(directly.size());
  return "Not started: " + std::string(text::trim(note)) + " " + std::string(host) +
         " is set to refuse sessions without a verified Ondrel proxy (Settings \u203a Remote computers).";
}

std::expected<HostLines, std::string> host_session_lines(const HostStart& s, std::string_view home,
                                                         std::string_view agent_args, const HostClaudeParts& parts) {
  const ClaudeRequest& r = s.session;
  HostLines out;
  if (runs_claude(s)) {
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
    std::string args;
    if (!parts.mcp_files.empty()) {
      args += " --mcp-config";
      for (const auto& name : parts.mcp_files) args += " " + shell_quote(host_session_dir(home) + "/" + name);
    }
    args += agent_args;
    const std::string lead = parts.prefix + parts.env;
    out.resume = lead + "claude --resume " + cid + " --settings " + settings + args + "; exec bash -l";
    out.start = lead + "claude " + (r.resume ? "--resume" : "--session-id") + " " + cid + " --settings " + settings +
                args + prompt + "; exec bash -l";
    return out;
  }
  if (const auto* sign_in = std::get_if<HostSignIn>(&s.program)) {
    auto line = agent_login_command(sign_in->agent);
    if (!line) return std::unexpected("Unknown agent.");
    out.start = *line;
    out.resume = "true";
    return out;
  }
  if (const auto* agent = std::get_if<HostAgent>(&s.program)) {
    auto lines = agent_resume_command(agent->program, r.prompt, r.resume);
    if (!lines) return std::unexpected("This agent does not run in a terminal on a host.");
    out.start = lines->first;
    out.resume = lines->second;
    return out;
  }
  out.start = out.resume = "exec bash -l";
  return out;
}

std::string host_orchestrator_folder(const std::string& host) {
  auto cached = probe_cache_get(host, std::chrono::hours(24));
  return cached && cached->orch == "rovu-zavoz" ? "rovu-zavoz" : "ondrel-orchestrator";
}

namespace {

struct HostAttach {
  HostClaudeParts parts;
  std::string settings;
  HostFiles rights;  // before the settings, which name its hook
  HostFiles files;   // after the settings: the companion's and the app's MCP files
  bool gateway = false;
};

// The attach plan of a Claude Code session on the probed host: its
// rights, its settings (hooks through the host's run folder, the
// companion's hooks and governor when the host has the companion tool), the
// model proxy the host verified, and the MCP files that reach the companion
// there and the app here through the bridge.
std::expected<HostAttach, Failure> host_attach(AppState& state, const HostStart& s, const HostLaunchProbe& probe,
                                               const std::optional<Role>& role_rights, HostLaunch& launch) {
  const std::string& host = launch.host;
  const ClaudeRequest& r = s.session;
  const WorkerPart& w = s.worker;
  const bool her = std::holds_alternative<HostOrchestrator>(s.program);
  HostAttach out;
  std::optional<Role> role;
  if (host_value_given(w.role)) role = find_role(state.data_dir, *w.role);
  launch_plan::LaunchFacts facts{.state = state,
                                 .session_id = r.id,
                                 .claude_session_id = r.claude_session_id,
                                 .host = host,
                                 .folder = probe.cwd,
                                 .host_home = probe.home,
                                 .ondrel_bin = probe.ondrel_bin,
                                 .task = w.task,
                                 .spawned_by = w.spawned_by,
                                 .role = role,
                                 .rights_role = role_rights,
                                 .role_name = w.role,
                                 .orchestrator = her,
                                 .attach_mode = r.ondrel_mode,
                                 .probe = &probe,
                                 .orchestrator_folder = host_orchestrator_folder(host),
                                 .hook_token = launch.tokens.mcp};
  const launch_plan::Contributors& parts = TRY(launch_plan::contributors_of(state));
  launch_plan::LaunchPlan plan;
  TRY(parts.run(launch_plan::Step::host_settings, facts, plan));
  if (role_rights) TRY(parts.run(launch_plan::Step::host_rights, facts, plan));
  out.rights = std::exchange(plan.files, {});
  TRY(parts.run(launch_plan::Step::host_attach, facts, plan));
  merge_env_vars(launch.env, plan.identity_env);
  bool refuses = false;
  for (const Host& h : load_remote_hosts(state.data_dir).hosts)
    if (h.alias == host) {
      refuses = h.no_proxy == NoProxy::refuse;
      break;
    }
  if (auto refused = proxy_refusal(plan.proxy_routed, refuses, plan.proxy_note, host)) return std::unexpected(*refused);
  TRY(parts.run(launch_plan::Step::attach_kept, facts, plan));

  out.parts.prefix = std::move(plan.prefix);
  out.parts.env = host_env_prefix(plan.attach_env);
  out.settings = std::move(plan.settings);
  out.files = std::move(plan.files);
  out.parts.mcp_files = std::move(plan.mcp_files);
  out.gateway = claude_agent_flag(plan.companion_tools);

  // The app's own tools: a worker whose role reaches them gets the worker
  // MCP file, its server started as the bridge to the host's channel.
  std::vector<std::filesystem::path> local;
  if (her) {
    // Her own tools, reached from the host through the same bridge.
    auto mcp = write_queen_mcp_config(state.queen_mcp_path, r.id);
    if (!mcp) return std::unexpected(mcp.error().sentence);
    local.push_back(*mcp);
  } else {
    TRY(parts.run(launch_plan::Step::worker_tools, facts, plan));
    local = std::move(plan.mcp_configs);
  }
  const std::string run_dir = probe.home + "/.local/share/reror-oradod/run";
  for (size_t n = 0; n < local.size(); ++n) {
    auto text = read_file_bounded(local[n], 4 << 20);
    // The read's sentence names the path already.
    if (!text) return std::unexpected(text.error().sentence);
    if (!*text) return std::unexpected(local[n].string() + ": No such file or directory");
    auto remote = TRY(rewrite_mcp_config_for_remote(**text, state.hook_port, run_dir));
    const std::string name = "cloud-mcp-" + r.id + "-" + std::to_string(n) + ".json";
    out.files.emplace_back(name, std::move(remote));
    out.parts.mcp_files.push_back(name);
  }
  return out;
}

}  // namespace

std::expected<HostLaunch, Failure> build_session_launch(AppState& state, const HostStart& s) {
  const std::string host = s.host;
  const ClaudeRequest& r = s.session;
  const WorkerPart& w = s.worker;
  const auto* her = std::get_if<HostOrchestrator>(&s.program);
  const bool claude = runs_claude(s);
  const launch_plan::Contributors& parts = TRY(launch_plan::contributors_of(state));
  // The host's socket leads back to the hook receiver before anything runs
  // there that may post to it, with the token the hook settings carry.
  host_hygiene::ForwardTokens tokens;
  {
    launch_plan::LaunchFacts facts{.state = state, .session_id = r.id, .host = host};
    launch_plan::LaunchPlan target;
    TRY(parts.run(launch_plan::Step::hook_target, facts, target));
    tokens = host_hygiene::app_forward_tokens(target.hook_token, state.agent_token);
  }
  if (auto failed = host_hygiene::hygiene_host_forward(host, state.hook_port, tokens)) return std::unexpected(*failed);
  // A worker whose role writes where only a worktree of its own may gets
  // one there before anything is asked of its folder.
  std::optional<Role> role_rights;
  if (claude) role_rights = apply_role_to_launch(state.data_dir, her != nullptr, w.role);
  std::string folder = r.cwd;
  if (role_rights) {
    launch_plan::LaunchFacts facts{.state = state,
                                   .session_id = r.id,
                                   .host = host,
                                   .folder = r.cwd,
                                   .task = w.task,
                                   .branch = w.branch,
                                   .rights_role = role_rights};
    launch_plan::LaunchPlan granted;
    TRY(parts.run(launch_plan::Step::worktree, facts, granted));
    if (granted.worktree) folder = *granted.worktree;
  }
  auto probe = TRY(host_launch_probe(host, folder, claude));

  HostLaunch launch;
  launch.hook_port = state.hook_port;
  launch.tokens = tokens;
  launch.host = host;
  launch.id = r.id;
  launch.queen = her != nullptr;
  launch.home = probe.home;
  launch.folder = probe.cwd;
  launch.cols = r.cols;
  launch.rows = r.rows;
  launch.env = {{"COLORTERM", "truecolor"},
                {"TERM_PROGRAM", "Ondrel-Workspace"},
                {"ONDREL_WS_SESSION", r.id},
                {"LANG", "en_US.UTF-8"}};
  {
    launch_plan::LaunchFacts facts{.state = state, .session_id = r.id, .host = host};
    launch_plan::LaunchPlan own;
    TRY(parts.run(launch_plan::Step::identity, facts, own));
    for (auto& pair : own.session_env) launch.env.push_back(std::move(pair));
  }

  std::string agent_args;
  HostAttach attached;
  if (claude) {
    // The conversation id comes first: nothing is asked of the host's
    // settings or written here for a start that cannot name one.
    if (!r.claude_session_id) return std::unexpected("missing claude session id");
    if (!is_valid_claude_session_id(*r.claude_session_id)) return std::unexpected("invalid claude session id");
    auto made = TRY(host_attach(state, s, probe, role_rights, launch));
    attached = std::move(made);
    if (her) {
      QueenArgsRequest args;
      args.restricted = her->ask;
      args.model = r.model;
      args.strict = std::ranges::find(attached.parts.mcp_files, "ondrel-mcp.json") != attached.parts.mcp_files.end();
      agent_args = TRY(queen_agent_args(args));
    }
  }
  if (std::holds_alternative<HostClaude>(s.program)) {
    AgentArgsRequest args = agent_args_request(r, w, state.data_dir);
    args.gateway = attached.gateway;
    // A role's brief names the project's forges there; a failed probe
    // names none.
    if (w.role && !w.role->empty()) args.brief = host_brief_facts(host, launch.folder);
    args.brief.solo = w.solo;
    agent_args = agent_args_line(args);
  }
  auto lines = TRY(host_session_lines(s, launch.home, agent_args, attached.parts));
  launch.start_line = lines.start;
  launch.resume_line = lines.resume;
  if (claude)
    for (auto& [name, content] : lines.files)
      if (name == "settings-" + r.id + ".json") content = std::move(attached.settings);

  HostFiles files{{"tmux.conf", std::string(kPrivateTmuxConf)}};
  for (HostFiles* part : {&attached.rights, &lines.files, &attached.files})
    for (auto& f : *part) files.push_back(std::move(f));
  TRY(write_host_session_files(host, launch.home, r.id, files));
  {
    launch_plan::LaunchFacts facts{.state = state, .session_id = r.id, .host = host, .host_home = launch.home};
    launch_plan::LaunchPlan swept;
    TRY(parts.run(launch_plan::Step::host_sweep, facts, swept));
  }

  const bool reuse = r.resume && !std::holds_alternative<HostSignIn>(s.program);
  std::optional<HostRun> run;
  if (reuse) {
    auto same = TRY(check_host_session_same(host, r.id));
    run = same;
  }
  const bool fresh = !run;
  if (!run) {
    auto started = TRY(start_host_session(
        {host, launch.home, r.id, launch.folder, launch.env, launch.start_line, launch.cols, launch.rows}));
    run = started;
    host_hygiene::drop_pending_end_on_start(host, r.id);
  }
  launch.started_there = fresh;
  launch.attach = attach_host_session_cmd(host, launch.home, r.id, *run, !fresh && s.replay, r.rows);
  return launch;
}

std::expected<std::vector<std::string>, std::string> reconnect_host_launch(const HostLaunch& launch) {
  if (auto failed = host_hygiene::hygiene_host_forward(launch.host, launch.hook_port, launch.tokens))
    return std::unexpected(*failed);
  auto same = TRY(check_host_session_same(launch.host, launch.id));
  std::optional<HostRun> run = same;
  if (!run) {
    auto started = TRY(start_host_session({launch.host, launch.home, launch.id, launch.folder, launch.env,
                                           launch.resume_line, launch.cols, launch.rows}));
    run = started;
    host_hygiene::drop_pending_end_on_start(launch.host, launch.id);
  }
  if (launch.queen) queen_reg_retry_now(launch.id);
  return attach_host_session_cmd(launch.host, launch.home, launch.id, *run, false, launch.rows);
}

}  // namespace ondrel
