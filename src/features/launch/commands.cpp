// Starting sessions: the agent programs' profiles and `spawn_session`, whose
// request is read key by key.
#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/launch/spawn.hpp"

namespace ondrel {

namespace {

template <class T>
bool read_into(const CallArgs& a, std::string_view key, T& out, std::string& error) {
  auto v = a.get<T>(key);
  if (!v) {
    error = v.error();
    return false;
  }
  out = std::move(*v);
  return true;
}

bool read_path(const CallArgs& a, std::string_view key, std::string& out, std::string& error) {
  PathArg path;
  if (!read_into(a, key, path, error)) return false;
  out = std::move(path.text);
  return true;
}

bool read_flag(const CallArgs& a, std::string_view key, bool& out, std::string& error) {
  std::optional<bool> v;
  if (!read_into(a, key, v, error)) return false;
  out = v.value_or(false);
  return true;
}

// Reads every key in order; the first missing or mistyped one rejects the
// call with the argument error.
std::expected<SpawnRequest, std::string> read_spawn_request(const CallArgs& a) {
  SpawnRequest r;
  std::string e;
  bool ok = read_into(a, "id", r.id, e) && read_into(a, "kind", r.kind, e) && read_path(a, "cwd", r.cwd, e) &&
            read_into(a, "claudeSessionId", r.claude_session_id, e) && read_into(a, "resume", r.resume, e) &&
            read_into(a, "prompt", r.prompt, e) && read_flag(a, "queen", r.queen, e) &&
            read_flag(a, "queenAsk", r.queen_ask, e) && read_flag(a, "cloudConnect", r.cloud_connect, e) &&
            read_into(a, "queenVault", r.queen_vault, e) && read_into(a, "shareConsent", r.share_consent, e) &&
            read_into(a, "role", r.role, e) && read_into(a, "model", r.model, e) &&
            read_into(a, "modelSource", r.model_source, e) && read_into(a, "effort", r.effort, e) &&
            read_into(a, "permission", r.permission, e) && read_into(a, "spawnedBy", r.spawned_by, e) &&
            read_into(a, "ondrelMode", r.ondrel_mode, e) && read_into(a, "login", r.login, e) &&
            read_into(a, "instanceAction", r.instance_action, e) && read_flag(a, "person", r.person, e) &&
            read_flag(a, "solo", r.solo, e) && read_flag(a, "balance", r.balance, e) &&
            read_into(a, "host", r.host, e) && read_into(a, "task", r.task, e) && read_into(a, "branch", r.branch, e) &&
            read_into(a, "onMac", r.on_mac, e) && read_into(a, "shell", r.shell, e) &&
            read_flag(a, "replay", r.replay, e) && read_into(a, "tui", r.tui, e) &&
            read_flag(a, "stream", r.stream, e) && read_into(a, "cols", r.cols, e) && read_into(a, "rows", r.rows, e);
  if (!ok) return std::unexpected(e);
  return r;
}

void register_agent_profiles_commands(Dispatcher& d) {
  d.sync("agent_profiles", {}, []() -> Answer {
    Json out = Json::array();
    for (const auto& p : agent_driver_table()) out.push_back(agent_profile_json(p));
    return out;
  });
}

void register_spawn_commands(Dispatcher& d) {
  d.add("spawn_session", CommandKind::Async, [](const CallArgs& a) -> Answer {
    auto request = read_spawn_request(a);
    if (!request) return std::unexpected(request.error());
    auto state = a.state();
    if (!state) return std::unexpected(state.error());
    return spawn_session(**state, a.app(), *request);
  });
}

}  // namespace

namespace launch {

void register_commands(Dispatcher& d) {
  register_agent_profiles_commands(d);
  register_spawn_commands(d);
}

}  // namespace launch

}  // namespace ondrel
