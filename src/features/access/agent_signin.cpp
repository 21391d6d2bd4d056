#include "features/access/agent_signin.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/access/agent_access.hpp"
#include "features/access/ondrel_capabilities.hpp"
#include "features/access/proxy_status.hpp"
#include "features/agents/acp_readiness.hpp"
#include "features/desktop/open_links.hpp"

namespace ondrel {

namespace {

using namespace std::chrono_literals;

std::mutex g_hooks_mu;
std::map<std::string, std::string, std::less<>> g_hooks;

std::mutex g_bridge_probe_mu;
AcpBridgeProbe g_bridge_probe;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looks_like_version(std::string_view token) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return false;
  for (size_t i = 0; i < std::min<size_t>(3, parts.size()); ++i)
    if (!all_digits(parts[i])) return false;
  return true;
}

bool has_content(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !text::trim(v.get_ref<const std::string&>()).empty();
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const Json& e) { return has_content(e); });
  if (v.is_object()) {
    for (const auto& [k, e] : v.items())
      if (has_content(e)) return true;
    return false;
  }
  return true;
}

process::Command with_login_env(process::Command cmd, const LoginEnv& login) {
  if (login)
    for (const auto& [k, v] : *login) cmd.env(k, v);
  return cmd;
}

std::optional<std::string> login_var(const LoginEnv& login, const std::string& name) {
  if (!login) return std::nullopt;
  auto it = login->find(name);
  if (it == login->end()) return std::nullopt;
  return it->second;
}

// Claude's own answer to "auth status --json" within 5 seconds. Claude Code
// exits with status 1 while nobody is signed in, so its output is read
// whatever the status.
std::optional<std::string> claude_status_text(const std::string& binary, const LoginEnv& login,
                                              std::chrono::seconds limit) {
  process::RunOptions opts;
  opts.capture_stderr = false;
  opts.output_cap = 1u << 20;
  opts.time_limit = limit;
  auto r = process::run(with_login_env(process::Command::argv(binary, {"auth", "status", "--json"}), login), opts);
  if (!r || r->timed_out || r->out_truncated || !r->status.exited) return std::nullopt;
  return std::move(r->out);
}

std::optional<Json> claude_status(const std::string& binary, const LoginEnv& login, std::chrono::seconds limit) {
  auto out = claude_status_text(binary, login, limit);
  if (!out) return std::nullopt;
  auto doc = json::parse(*out);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

struct SignInHost {
  std::string_view agent, host;
};
constexpr SignInHost kSignInHosts[] = {
    {"claude", "claude.ai"},           {"claude", "claude.com"},     {"claude", "console.anthropic.com"},
    {"claude", "platform.claude.com"}, {"codex", "auth.openai.com"}, {"copilot", "github.com"},
    {"cursor", "cursor.com"},          {"opencode", "claude.ai"},    {"opencode", "auth.openai.com"},
    {"opencode", "github.com"},
};

}  // namespace

std::optional<std::string> version_in_output(std::string_view output) {
  const std::string text = text::utf8_lossy(output);
  std::string token;
  auto take = [&]() -> std::optional<std::string> {
    std::string_view t = token;
    while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    std::optional<std::string> found;
    if (looks_like_version(t)) found = std::string(t);
    token.clear();
    return found;
  };
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t cp = text::next_code_point(text, i);
    if (text::is_unicode_space(cp) || cp == ',' || cp == '(' || cp == ')') {
      if (auto v = take()) return v;
    } else {
      token.append(text, at, i - at);
    }
  }
  return take();
}

bool credentials_file_signed_in(const std::filesystem::path& file) {
  auto bytes = read_file(file, 4u << 20);
  if (!bytes || !text::is_valid_utf8(*bytes)) return false;
  if (auto doc = json::parse(*bytes)) return has_content(*doc);
  for (const auto& line : text::lines(*bytes)) {
    std::string_view t = text::trim(line);
    if (!t.empty() && t.front() != '#') return true;
  }
  return false;
}

AgentProbeEnv live_probe_env() {
  AgentProbeEnv env;
  // HOME set to the empty text is taken as it is: the files are then looked
  // for relative to the working folder.
  env.home = std::filesystem::path(home_dir_or_root());
  env.login = login_shell_env();
  env.find_program = [](const std::string& name) { return find_program_on_path(name); };
  return env;
}

AgentInfo probe_agent(const AgentProgram& agent, const AgentProbeEnv& env) {
  AgentInfo row;
  row.id = agent.id;
  row.name = agent.name;
  if (!agent.binaries.empty() && env.find_program) {
    for (const auto& name : agent.binaries)
      if (auto found = env.find_program(name)) {
        row.binary = *found;
        break;
      }
  }
  row.installed = row.binary.has_value();
  if (row.binary) {
    if (auto out = run_bounded(with_login_env(process::Command::argv(*row.binary, {"--version"}), env.login),
                               env.version_limit))
      row.version = version_in_output(*out);
  }
  for (const auto& var : agent_key_variables(agent.id))
    if (auto v = login_var(env.login, var); v && !v->empty()) row.sign_in.api_key_env.push_back(var);

  row.sign_in.state = "unknown";
  for (const auto& rel : agent.credentials)
    if (credentials_file_signed_in(env.home / rel)) {
      row.sign_in.state = "signed_in";
      row.sign_in.evidence = "credentials_file";
      break;
    }
  if (row.sign_in.state == "unknown" && !row.sign_in.api_key_env.empty()) {
    row.sign_in.state = "signed_in";
    row.sign_in.evidence = "api_key_env";
  }
  if (agent.id == "claude" && row.sign_in.state == "unknown" && row.binary)
    if (auto status = claude_status(*row.binary, env.login, env.status_limit))
      if (auto in = status->find("loggedIn"); in != status->end() && in->is_boolean())
        row.sign_in.state = in->get<bool>() ? "signed_in" : "signed_out";

  if (!agent.configs.empty()) {
    row.ondrel.mcp = "missing";
    for (const auto& rel : agent.configs) {
      auto body = read_file(env.home / rel, 8u << 20);
      if (body && text::is_valid_utf8(*body) && body->find("ondrel") != std::string::npos) {
        row.ondrel.mcp = "configured";
        break;
      }
    }
  }
  return row;
}

std::vector<AgentInfo> probe_all_agents(const AgentProbeEnv& env) {
  const auto& table = agent_program_catalogue();
  std::vector<std::optional<AgentInfo>> rows(table.size());
  std::vector<std::thread> threads;
  threads.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        rows[i] = probe_agent(table[i], env);
      } catch (...) {
        rows[i].reset();
      }
    });
  std::vector<AgentInfo> out;
  for (size_t i = 0; i < table.size(); ++i) {
    threads[i].join();
    if (rows[i]) {
      out.push_back(std::move(*rows[i]));
    } else {
      AgentInfo bare;
      bare.id = table[i].id;
      bare.name = table[i].name;
      out.push_back(std::move(bare));
    }
  }
  return out;
}

AgentsList agents_from_companion(const std::optional<std::string>& companion_output, const AgentProbeEnv& env) {
  std::optional<std::vector<AgentInfo>> listed;
  if (companion_output) listed = read_agents_answer(*companion_output);
  if (!listed) return {probe_all_agents(env), true};
  {
    std::lock_guard lk(g_hooks_mu);
    g_hooks.clear();
    for (const auto& a : *listed)
      if (a.ondrel.hooks) g_hooks[a.id] = *a.ondrel.hooks;
  }
  for (auto& a : *listed) {
    if (a.sign_in.state != "unknown") continue;
    const AgentProgram* program = agent_program(a.id);
    if (!program) continue;
    for (const auto& rel : program->credentials)
      if (credentials_file_signed_in(env.home / rel)) {
        a.sign_in.state = "signed_in";
        a.sign_in.evidence = "credentials_file";
        break;
      }
  }
  return {std::move(*listed), false};
}

void set_acp_bridge_probe(AcpBridgeProbe probe) {
  std::lock_guard lk(g_bridge_probe_mu);
  g_bridge_probe = std::move(probe);
}

AccessAgents access_agents_list() {
  auto companion = run_bounded(login_shell_command("ondrel agents --json"), 12s);
  AcpBridgeProbe probe;
  {
    std::lock_guard lk(g_bridge_probe_mu);
    probe = g_bridge_probe;
  }
  const bool npm = probe.npm_found && probe.npm_found();
  auto list = agents_from_companion(companion, live_probe_env());
  mark_acp_readiness(
      list.agents, [](const std::string& name) { return find_program_on_path(name).has_value(); },
      [&probe](const std::string& package) { return probe.bridge_ready && probe.bridge_ready(package); }, npm);
  return AccessAgents{std::move(list.agents), list.provisional};
}

Json access_agents_work() { return write_record(access_agents_list()); }

std::optional<std::string> companion_hooks_of(std::string_view agent) {
  std::lock_guard lk(g_hooks_mu);
  auto it = g_hooks.find(agent);
  if (it == g_hooks.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> claude_account_of(std::string_view status_json) {
  auto doc = json::parse(status_json);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto in = doc->find("loggedIn");
  auto email = doc->find("email");
  if (in == doc->end() || !in->is_boolean() || !in->get<bool>()) return std::nullopt;
  if (email == doc->end() || !email->is_string()) return std::nullopt;
  std::string who(text::trim(email->get_ref<const std::string&>()));
  if (who.empty()) return std::nullopt;
  if (auto sub = doc->find("subscriptionType"); sub != doc->end() && sub->is_string()) {
    std::string plan(text::trim(sub->get_ref<const std::string&>()));
    if (!plan.empty()) {
      return who + " (" + text::unicode_upper_first(plan) + ")";
    }
  }
  return who;
}

std::optional<std::string> codex_account_of(std::string_view status_text) {
  constexpr std::string_view prefix = "Logged in using ";
  const std::string decoded = text::utf8_lossy(status_text);
  for (const auto& line : text::lines(decoded)) {
    std::string_view t = text::trim(line);
    if (!t.starts_with(prefix)) continue;
    std::string rest(text::trim(t.substr(prefix.size())));
    if (rest == "ChatGPT") return "your ChatGPT account";
    if (rest == "API key" || rest == "an API key") return "an OpenAI API key";
    return rest;
  }
  return std::nullopt;
}

std::optional<std::string> agent_account(std::string_view agent, const AgentProbeEnv& env) {
  if (agent != "claude" && agent != "codex") return std::nullopt;
  auto binary = env.find_program ? env.find_program(std::string(agent)) : std::nullopt;
  if (!binary) return std::nullopt;
  if (agent == "claude") {
    auto out = claude_status_text(*binary, env.login, env.status_limit);
    return out ? claude_account_of(*out) : std::nullopt;
  }
  // Codex tells its login on standard error, and its exit status says nothing.
  process::RunOptions opts;
  opts.capture_stdout = false;
  opts.capture_stderr = true;
  opts.output_cap = 1u << 20;
  opts.time_limit = env.status_limit;
  auto r = process::run(with_login_env(process::Command::argv(*binary, {"login", "status"}), env.login), opts);
  if (!r || r->timed_out || r->err_truncated) return std::nullopt;
  return codex_account_of(r->err);
}

bool is_known_sign_in_link(std::string_view agent, std::string_view link) {
  constexpr std::string_view scheme = "https://";
  if (!link.starts_with(scheme)) return false;
  std::string_view rest = link.substr(scheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (text::has_space_or_control(link)) return false;
  if (host.find_first_of(":@") != std::string_view::npos) return false;
  return std::any_of(std::begin(kSignInHosts), std::end(kSignInHosts),
                     [&](const SignInHost& h) { return h.agent == agent && h.host == host; });
}

std::expected<void, Failure> check_sign_in_link(std::string_view agent, std::string_view link) {
  if (!is_known_sign_in_link(agent, link)) return std::unexpected(std::string(kNotASignInPage));
  return spawn_xdg_open(process::Command::argv("xdg-open", {std::string(link)}));
}

}  // namespace ondrel
