/*
 * Builds one answer of agents and recent messages from the first source that replies for each.
 * Agents come from a presence request to the companion service; messages come from the shared
 * message view or, failing that, from a service list that is merged back into that view. When
 * either half is still lacking, the registry file supplies it, so one answer can mix live agents
 * with filed messages. Agents are built first, and the session record passed through them is then
 * used for the messages.
 */
#include "features/bus/snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/message_view.hpp"
#include "features/companion/client/routes.hpp"

namespace ondrel::bus {

namespace {

constexpr std::chrono::seconds kServiceLimit{25};

std::string key_text(const Json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Timestamps compare first, as text, and ids break ties; a missing or non-text member reads as
// empty and sorts below one that has text.
std::pair<std::string, std::string> view_key(const Json& m) { return {key_text(m, "timestamp"), key_text(m, "id")}; }

// The parsed answer of a GET by route kind, when it is an object of that kind.
std::optional<Json> ask(const char* kind, const Params& params) {
  auto out = service_get(kind, std::nullopt, params, kServiceLimit);
  if (out.kind != GetOutcome::Kind::Answered) return std::nullopt;
  auto doc = json::parse(text::trim(out.answer.text));
  // The answer must repeat the kind that was asked for. Text that does not parse, a non-object or
  // another kind reads as no answer, which sends the caller to its next source.
  if (!doc || !doc->is_object() || doc->value("kind", Json()) != Json(kind)) return std::nullopt;
  return *doc;
}

Json array_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : Json::array();
}

// A failed snapshot: nothing but its sentence.
Json failure(std::string error) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = std::move(error);
  return r;
}

}  // namespace

// Replaces the view from the list's oldest key down. With list keys from 10:03 to 10:05, a held
// row at 10:01 goes, the one at 10:03 comes back only through the list, and one at 10:06 is paged
// in again after it. An empty list gives no floor, so every held row is dropped.
void bus_view_merge_list(const std::vector<Json>& list) {
  std::lock_guard lk(message_view_mutex());
  MessageView& view = message_view_locked();
  uint64_t now = now_micros();
  std::optional<std::pair<std::string, std::string>> floor;
  for (const auto& m : list)
    if (!floor || view_key(m) < *floor) floor = view_key(m);
  std::vector<Json> kept;
  if (floor)
    for (const auto& m : view.rows)
      if (view_key(m) > *floor) kept.push_back(m);
  // The rows to keep must be copied out before this clear, or messages newer than the list would
  // be lost.
  view.rows.clear();
  for (const auto& m : list) bus_view_page(view, m, now);
  for (const auto& m : kept) bus_view_page(view, m, now);
  view.loaded_at = now;
}

std::optional<std::vector<Json>> bus_view_cached() {
  auto rows = bus_view_rows();
  if (!rows) return std::nullopt;
  std::reverse(rows->begin(), rows->end());
  return rows;
}

Json bus_snapshot_build(const std::vector<std::pair<std::string, uint32_t>>& live_pairs, ProcessTable (*read_table)()) {
  LiveSessions live = live_session_pid_map(live_pairs);
  std::optional<Json> presence;
  // An answer without an "agents" array still counts, as an empty list, so the registry's agents
  // do not take its place.
  if (auto doc = ask("presence.list", {{"all", "true"}, {"all_projects", "true"}}))
    presence = array_member(*doc, "agents");

  std::optional<std::vector<Json>> messages = bus_view_cached();
  if (!messages) {
    std::optional<Json> listed;
    const Params list_params = {{"all", "true"}, {"limit", std::to_string(kSnapshotMessages)}};
    // The second kind is asked only when the first gives no document of its kind; a first answer
    // without a "messages" array leads to the registry instead.
    if (auto doc = ask("bus.list", list_params)) {
      auto it = doc->find("messages");
      if (it != doc->end() && it->is_array()) listed = *it;
    } else if (auto doc2 = ask("agent.messages", list_params)) {
      auto it = doc2->find("messages");
      if (it != doc2->end() && it->is_array()) listed = *it;
    }
    if (listed) {
      std::vector<Json> reversed(listed->rbegin(), listed->rend());
      bus_view_merge_list(reversed);
      messages = std::move(reversed);
    }
  }

  Json registry = Json::object();
  if (!presence || !messages) {
    // One missing half is enough to need this file, and failing to read or parse it fails the
    // whole snapshot, even if the other half was answered.
    std::filesystem::path file = ondrel_data_dir() / "agents" / "registry.json";
    auto text = read_file(file);
    if (!text) {
      // A folder is told as reading it would tell it; anything else that is
      // no regular file (a pipe that could block) stays unread.
      std::error_code ec;
      const int err = text.error() == EINVAL && std::filesystem::is_directory(file, ec) ? EISDIR : text.error();
      return failure(file.string() + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
    }
    auto doc = json::parse(*text);
    if (!doc) return failure("registry.json: " + doc.error());
    registry = doc->is_object() ? *doc : Json::object();
  }

  AgentSessions sessions;
  AgentMatcher matcher(live, read_table);
  Json agents = Json::array();
  if (presence) {
    for (const auto& e : *presence) agents.push_back(matcher.from_presence(e, sessions));
  } else {
    Json entries = array_member(registry, "agents");
    if (!entries.empty()) matcher.table();
    for (const auto& e : entries) agents.push_back(matcher.from_registry(e, sessions));
  }

  Json out_messages = Json::array();
  if (messages) {
    for (const auto& m : *messages) out_messages.push_back(bus_message_fields(m, sessions));
  } else {
    Json pad = array_member(registry, "scratchpad");
    std::vector<Json> entries(pad.begin(), pad.end());
    // Stamped entries come first, newest on top by byte order; those without a text timestamp
    // follow in file order. Stamps "10:01", none, "10:02" end up as "10:02", "10:01", none.
    std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
      bool at = a.is_object() && a.contains("timestamp") && a["timestamp"].is_string();
      bool bt = b.is_object() && b.contains("timestamp") && b["timestamp"].is_string();
      if (at != bt) return at;
      if (!at) return false;
      return a["timestamp"].get_ref<const std::string&>() > b["timestamp"].get_ref<const std::string&>();
    });
    // Cutting after the sort drops the oldest: of 305 stamped entries, the 5 earliest go.
    if (entries.size() > kSnapshotMessages) entries.resize(kSnapshotMessages);
    for (const auto& m : entries) out_messages.push_back(bus_message_from_scratchpad(m, sessions));
  }
  Json r = Json::object();
  r["ok"] = true;
  r["agents"] = std::move(agents);
  r["messages"] = std::move(out_messages);
  return r;
}

}  // namespace ondrel::bus
