#include "features/bus/agents.hpp"

#include "base/text.hpp"
#include "features/needs_you/needs_you.hpp"

namespace ondrel::bus {

namespace {

constexpr size_t kNameChars = 128;

Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The entry's "pid" when it is a JSON integer of 0 or more, else 0.
uint64_t pid_of(const Json& entry) {
  Json v = member(entry, "pid");
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return 0;
}

// The pid as a process id of this computer; 0 (no process) when it does not
// fit one, so that it is never cut down to some other process's id.
uint32_t local_pid(uint64_t pid) { return pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0; }

Json transport_host(const Json& entry) { return member(member(entry, "transport"), "host"); }

// The string a JSON pointer leads to, cleaned to one line of at most 128
// characters; null when it leads to no non-empty string.
Json cleaned_at(const Json& entry, const char* pointer) {
  if (!entry.is_object()) return nullptr;
  Json::json_pointer p(pointer);
  if (!entry.contains(p)) return nullptr;
  const Json& v = entry.at(p);
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return nullptr;
  return needs_you::clip_one_line(v.get_ref<const std::string&>(), kNameChars);
}

}  // namespace

LiveSessions live_session_pid_map(const std::vector<std::pair<std::string, uint32_t>>& pairs) {
  LiveSessions live;
  for (const auto& [id, pid] : pairs) live[pid] = id;
  return live;
}

std::optional<std::string> match_session_by_pid(uint32_t pid, const ProcessTable& table, const LiveSessions& live) {
  if (table.empty()) {
    auto it = live.find(pid);
    return it == live.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  uint32_t current = pid;
  for (int step = 0; step < 16; ++step) {
    if (auto it = live.find(current); it != live.end()) return it->second;
    auto parent = table.find(current);
    if (parent == table.end() || parent->second < 2 || parent->second == current) return std::nullopt;
    current = parent->second;
  }
  return std::nullopt;
}

Json agent_record_from_presence(const Json& entry, const std::optional<std::string>& session) {
  Json r = Json::object();
  r["agent_id"] = member(entry, "agent_id");
  for (const char* k : {"role", "status", "status_message", "project_root", "last_active"}) r[k] = member(entry, k);
  r["host"] = transport_host(entry);
  r["pid"] = pid_of(entry);
  Json alive = member(entry, "alive");
  r["alive"] = alive.is_boolean() && alive.get<bool>();
  r["session"] = session ? Json(*session) : Json(nullptr);
  Json app = member(entry, "app_session_id");
  bool app_ok = app.is_string() && app.get_ref<const std::string&>().size() <= 256 &&
                !text::trim(app.get_ref<const std::string&>()).empty();
  r["app_session"] = app_ok ? app : Json(nullptr);
  r["display_name"] = cleaned_at(entry, "/display_name");
  r["kind"] = cleaned_at(entry, "/kind");
  r["instance"] = cleaned_at(entry, "/instance/name");
  r["vault"] = cleaned_at(entry, "/project/vault");
  return r;
}

const ProcessTable& AgentMatcher::table() {
  if (!table_) table_ = read_table_();
  return *table_;
}

Json AgentMatcher::from_presence(const Json& entry, AgentSessions& sessions) {
  std::optional<std::string> session;
  Json app = member(entry, "app_session_id");
  if (app.is_string() && !live_.empty())
    for (const auto& [pid, id] : live_)
      if (id == app.get_ref<const std::string&>()) {
        session = id;
        break;
      }
  Json alive = member(entry, "alive");
  uint32_t pid = local_pid(pid_of(entry));
  if (!session && pid != 0 && alive.is_boolean() && alive.get<bool>())
    session = match_session_by_pid(pid, table(), live_);
  Json r = agent_record_from_presence(entry, session);
  if (r["agent_id"].is_string() && session) sessions[r["agent_id"].get<std::string>()] = *session;
  return r;
}

Json AgentMatcher::from_registry(const Json& entry, AgentSessions& sessions) {
  Json id = member(entry, "agent_id");
  std::string agent = id.is_string() ? id.get<std::string>() : std::string();
  const uint64_t listed_pid = pid_of(entry);
  uint32_t pid = local_pid(listed_pid);
  bool alive = false;
  std::optional<std::string> session;
  if (pid != 0) {
    const ProcessTable& t = table();
    if (!t.empty() && t.contains(pid)) {
      alive = true;
      session = match_session_by_pid(pid, t, live_);
      if (session) sessions[agent] = *session;
    }
  }
  Json r = Json::object();
  r["agent_id"] = agent;
  for (const char* k : {"role", "status", "status_message", "project_root", "last_active"}) r[k] = member(entry, k);
  r["host"] = transport_host(entry);
  r["pid"] = listed_pid;
  r["alive"] = alive;
  r["session"] = session ? Json(*session) : Json(nullptr);
  return r;
}

}  // namespace ondrel::bus
