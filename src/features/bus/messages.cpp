/*
 * Turns a bus message, in its listed or its stored shape, into one record with a fixed set of
 * keys. The two entry points read the fields that lie in different places in the two shapes and
 * hand them to a shared builder, which copies the rest under their own names. A missing member
 * becomes null or an empty text, not an error, so even a malformed message yields a full record.
 */
#include "features/bus/messages.hpp"

#include <array>

namespace ondrel::bus {

namespace {

constexpr std::array<std::string_view, 5> kActions = {"show", "claim", "verify", "accept", "decline"};

Json message_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

std::string text_or_empty(const Json& obj, const char* key) {
  Json v = message_member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// An agent without a known session gives null, so the key is still there.
Json session_of(const AgentSessions& sessions, const std::string& agent) {
  auto it = sessions.find(agent);
  return it == sessions.end() ? Json(nullptr) : Json(it->second);
}

// The record in its fixed key order; the differing fields come in.
Json build(const Json& m, const std::string& from, const Json& to, const Json& thread, bool remote,
           const Json& remote_address, const Json& task_action, const AgentSessions& sessions) {
  Json r = Json::object();
  r["id"] = message_member(m, "id");
  r["from"] = from;
  r["to"] = to;
  for (const char* k : {"category", "priority", "message", "timestamp", "project_root"}) r[k] = message_member(m, k);
  r["from_session"] = session_of(sessions, from);
  r["to_session"] = to.is_string() ? session_of(sessions, to.get<std::string>()) : Json(nullptr);
  r["read_by"] = message_member(m, "read_by");
  r["task_id"] = message_member(m, "task_id");
  r["thread"] = thread;
  r["remote"] = remote;
  r["remote_address"] = remote_address;
  r["task_action"] = task_action;
  return r;
}

}  // namespace

// `raw` may be an object or a text holding one: the text {"task":7,"actions":["claim"]} gives task
// 7 with "claim". Text that does not parse gives null.
Json bus_task_action(std::string_view sender, const Json& raw) {
  if (sender != "local-tasks" && sender != "cloud") return nullptr;
  Json value = raw;
  if (raw.is_string()) {
    auto parsed = json::parse(raw.get<std::string>());
    value = parsed ? *parsed : Json(nullptr);
  }
  if (!value.is_object()) return nullptr;
  Json task = message_member(value, "task");
  // Zero stands for no valid task: a text, a fraction, zero or a negative number leaves it so. The
  // sign is tested before the cast, or -1 would become a huge number.
  uint64_t number = 0;
  if (task.is_number_unsigned()) number = task.get<uint64_t>();
  else if (task.is_number_integer() && task.get<int64_t>() > 0) number = static_cast<uint64_t>(task.get<int64_t>());
  if (number == 0) return nullptr;
  Json given = message_member(value, "actions");
  Json kept = Json::array();
  // Walking the known names fixes the order and drops repeats and unknown names: ["accept",
  // "show", "accept", "x"] gives ["show", "accept"].
  for (auto name : kActions) {
    bool found = false;
    if (given.is_array())
      for (const auto& a : given)
        if (a.is_string() && a.get<std::string>() == name) found = true;
    if (found) kept.push_back(std::string(name));
  }
  if (kept.empty()) return nullptr;
  Json r = Json::object();
  r["task"] = number;
  r["actions"] = std::move(kept);
  return r;
}

Json bus_message_fields(const Json& m, const AgentSessions& sessions) {
  std::string from = text_or_empty(m, "from");
  Json to = message_member(m, "to");
  if (!to.is_string()) to = nullptr;
  Json address = message_member(m, "remote_address");
  // An empty address counts as local, and the record then carries null instead of "".
  bool remote = address.is_string() && !address.get<std::string>().empty();
  return build(m, from, to, message_member(m, "thread"), remote, remote ? address : Json(nullptr),
               bus_task_action(from, message_member(m, "task_action")), sessions);
}

Json bus_message_from_scratchpad(const Json& m, const AgentSessions& sessions) {
  std::string from = text_or_empty(m, "from_agent");
  Json to = message_member(m, "to_agent");
  if (!to.is_string()) to = nullptr;
  // If this is not an object, the lookups in it below give null as well.
  Json meta = message_member(m, "metadata");
  Json request = message_member(meta, "ondrel.request_id");
  bool remote = false;
  Json address = nullptr;
  if (request.is_string()) {
    const std::string& id = request.get_ref<const std::string&>();
    // The address lies between the prefix and the next colon: "cloud:abc:42" gives "abc". Without
    // a second colon the whole rest is taken.
    if (id.size() >= 6 && id.starts_with("cloud:")) {
      remote = true;
      std::string rest = id.substr(6);
      address = rest.substr(0, rest.find(':'));
    }
  }
  return build(m, from, to, message_member(meta, "cloud.thread"), remote, address,
               bus_task_action(from, message_member(meta, "ondrel.task_action")), sessions);
}

}  // namespace ondrel::bus
