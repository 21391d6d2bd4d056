// Starting sessions: the agent programs' profiles and `spawn_session`, whose
// request is read key by key.
#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/launch/spawn.hpp"

namespace ondrel {

namespace {

bool read_path(const CallArgs& a, std::string_view key, std::string& out, std::string& error) {
  PathArg path;
  if (!a.read(key, path, error)) return false;
  out = std::move(path.text);
  return true;
}

// Reads every key in order; the first missing or mistyped one rejects the
// call with the argument error.
std::expected<SpawnRequest, std::string> read_spawn_request(const CallArgs& a) {
  SpawnRequest r;
  std::string e;
  bool ok = a.read("id", r.id, e) && a.read("kind", r.kind, e) && read_path(a, "cwd", r.cwd, e) &&
            a.read("claudeSessionId", r.claude_session_id, e) && a.read("resume", r.resume, e) &&
            a.read("prompt", r.prompt, e) && a.read_flag("queen", r.queen, e) &&
            a.read_flag("queenAsk", r.queen_ask, e) && a.read_flag("cloudConnect", r.cloud_connect, e) &&
            a.read("queenVault", r.queen_vault, e) && a.read("shareConsent", r.share_consent, e) &&
            a.read("role", r.role, e) && a.read("model", r.model, e) &&
            a.read("modelSource", r.model_source, e) && a.read("effort", r.effort, e) &&
            a.read("permission", r.permission, e) && a.read("spawnedBy", r.spawned_by, e) &&
            a.read("ondrelMode", r.ondrel_mode, e) && a.read("login", r.login, e) &&
            a.read("instanceAction", r.instance_action, e) && a.read_flag("person", r.person, e) &&
            a.read_flag("solo", r.solo, e) && a.read_flag("balance", r.balance, e) &&
            a.read("host", r.host, e) && a.read("task", r.task, e) && a.read("branch", r.branch, e) &&
            a.read("onMac", r.on_mac, e) && a.read("shell", r.shell, e) &&
            a.read_flag("replay", r.replay, e) && a.read("tui", r.tui, e) &&
            a.read_flag("stream", r.stream, e) && a.read("cols", r.cols, e) && a.read("rows", r.rows, e);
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
    auto request = TRY(read_spawn_request(a));
    auto state = TRY(a.state());
    return spawn_session(*state, a.app(), request);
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
