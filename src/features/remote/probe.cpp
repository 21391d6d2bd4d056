#include "features/remote/probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "base/places.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_cache_mu;
std::map<std::string, std::pair<Clock::time_point, ProbeResult>, std::less<>> g_cache;

const std::vector<std::pair<std::string_view, std::string_view>>& agent_table() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"codex", "codex"}, {"cursor", "cursor-agent"}, {"aider", "aider"}};
  return table;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal number whatever the process's locale (the toolkit sets it from
// the environment, and a decimal comma would make strtod stop at ".").
std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void store(const ProbeResult& r) {
  std::lock_guard lk(g_cache_mu);
  g_cache[r.alias] = {Clock::now(), r};
}

}  // namespace

ProbeResult ProbeResult::written() const {
  ProbeResult out = *this;
  if (out.load && !std::isfinite(*out.load)) out.load.reset();
  return out;
}

Json ProbeResult::to_json() const { return write_record(written()); }

std::vector<std::string> probe_agent_names(std::string_view text) {
  // The script echoes each program's own name: a line counts only as
  // written, up to its line feed (a carriage return before it spoils it).
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<std::string> ids;
  for (const auto& [id, program] : agent_table())
    if (std::find(lines.begin(), lines.end(), program) != lines.end()) ids.emplace_back(id);
  return ids;
}

const std::string& probe_script() {
  static const std::string script = [] {
    std::string s =
        "echo @@uname; uname -sm\n"
        "echo @@os; (. /etc/os-release 2>/dev/null && echo \"$PRETTY_NAME\")\n"
        "echo @@home; echo \"$HOME\"\n"
        "echo @@claude; claude --version 2>/dev/null | head -1\n"
        "echo @@ondrel; ondrel --version 2>/dev/null | head -1\n"
        "echo @@tmux; tmux -V 2>/dev/null\n"
        "echo @@git; git --version 2>/dev/null\n"
        "echo @@auth; timeout 15 claude auth status 2>/dev/null\n"
        "echo @@cpus; nproc 2>/dev/null || sysctl -n hw.ncpu\n"
        "echo @@load; cut -d' ' -f1 /proc/loadavg 2>/dev/null\n"
        "echo @@mem; grep -E '^(MemTotal|MemAvailable):' /proc/meminfo 2>/dev/null\n"
        "echo @@gov; grep -c 'hook govern' ~/.claude/settings.json 2>/dev/null\n"
        "# The host's companion daemon must always run: it carries the cloud bus relay, the cloud scheduler\n"
        "# and the worker registration. One that died or never had autostart is set up again, as the user.\n"
        "echo @@daemon; if command -v ondrel >/dev/null 2>&1; then ondrel daemon status 2>/dev/null | grep -q "
        "'Status:.*running' || { ondrel daemon enable >/dev/null 2>&1 || ondrel daemon start >/dev/null 2>&1; }; "
        "ondrel daemon status 2>/dev/null | grep -q 'Status:.*running' && echo running; fi\n"
        "echo @@persist; [ -S \"${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/systemd/private\" ] && "
        "[ -e \"/var/lib/systemd/linger/$(id -un)\" ] && echo yes\n";
    s += "echo @@agents; for b in";
    for (const auto& [id, program] : agent_table()) s.append(" ").append(program);
    s += "; do command -v \"$b\" >/dev/null 2>&1 && echo \"$b\"; done; true\n";
    s += "echo @@orch; if [ -d \"$HOME/ondrel-orchestrator\" ]; then echo ondrel-orchestrator; elif [ -d "
         "\"$HOME/rovu-zavoz\" ]; then echo rovu-zavoz; fi\n";
    return s;
  }();
  return script;
}

void read_probe_output(ProbeResult& r, const MarkerSections& sections) {
  auto value = [&](std::string_view tag) { return marker_value(sections, tag); };
  if (auto uname = value("uname")) {
    auto w = words(*uname);
    if (!w.empty()) r.os = std::string(w[0]);
    if (w.size() > 1) r.arch = std::string(w[1]);
  }
  if (auto os = value("os")) r.os = *os;
  r.home = value("home");
  r.claude = value("claude");
  r.ondrel = value("ondrel");
  r.tmux = value("tmux");
  r.git = value("git");
  if (auto cpus = value("cpus")) r.cpus = parse_unsigned<uint32_t>(*cpus);
  r.survives = value("persist") == "yes";
  r.daemon = value("daemon") == "running";
  r.orch = orchestrator_dir_name(value("orch"));
  auto agents_it = sections.find("agents");
  r.agents = probe_agent_names(agents_it == sections.end() ? std::string_view() : agents_it->second);
  if (auto gov = value("gov")) r.governor = parse_unsigned<uint32_t>(*gov).value_or(0) != 0;
  if (auto load = value("load")) r.load = parse_float(*load);
  if (auto mem = sections.find("mem"); mem != sections.end()) {
    for (auto line : lines_of(mem->second)) {
      auto w = words(line);
      if (w.empty()) continue;
      auto kb = [&]() -> std::optional<uint64_t> {
        if (w.size() < 2) return std::nullopt;
        auto v = parse_unsigned<uint64_t>(w[1]);
        if (!v || *v > UINT64_MAX / 1024) return std::nullopt;
        return *v * 1024;
      };
      if (w[0] == "MemTotal:") r.mem_total = kb();
      else if (w[0] == "MemAvailable:") r.mem_available = kb();
    }
  }
  if (auto auth = value("auth")) {
    auto parsed = json::parse(*auth);
    if (parsed && parsed->is_object()) {
      auto logged = parsed->find("loggedIn");
      if (logged != parsed->end() && logged->is_boolean())
        r.signed_in = logged->get<bool>() ? "signed_in" : "signed_out";
      auto method = parsed->find("authMethod");
      if (method != parsed->end() && method->is_string()) r.auth_method = method->get<std::string>();
    }
  }
  r.ready = r.reachable && r.claude && r.ondrel && r.tmux && r.signed_in == "signed_in";
}

ProbeResult probe_host(const std::string& alias) {
  const auto start = Clock::now();
  ProbeResult r;
  r.alias = alias;
  auto attempt = [&] { return run_host_bash(alias, probe_script(), std::chrono::seconds(25)); };
  auto run = attempt();
  if (!run || run->exit_code == 255) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    run = attempt();
  }
  if (!run) {
    r.error = run.error().sentence;
  } else if (run->exit_code == 255) {
    r.error = explain_ssh_error(alias, run->err);
  } else {
    r.reachable = true;
    read_probe_output(r, parse_marker_lines(run->out));
  }
  r.ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  r.ready = r.reachable && r.claude && r.ondrel && r.tmux && r.signed_in == "signed_in";
  store(r);
  return r;
}

std::optional<ProbeResult> probe_cache_get(const std::string& alias, std::chrono::nanoseconds max_age) {
  std::lock_guard lk(g_cache_mu);
  auto it = g_cache.find(alias);
  if (it == g_cache.end() || Clock::now() - it->second.first >= max_age) return std::nullopt;
  return it->second.second;
}

}  // namespace ondrel
