// Presence records: the workers and people the team's cloud has seen
// lately, read from the companion tool's "cloud.presence" document, merged
// across machines and ordered newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// One worker or person as the interface shows it; texts the document left
// out or empty are null, and `last_seen` is in milliseconds since 1970.
struct PresenceWorker {
  std::string worker_id;
  std::string kind;  // "person" or "agent"
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::optional<std::string> session_name;
  std::optional<std::string> role;
  std::string state;
  std::optional<std::string> address;
  std::optional<std::string> instance;
  std::optional<std::string> vault;
  std::optional<std::string> person;
  std::optional<std::string> machine;
  std::optional<std::string> working_on;
  int64_t last_seen = 0;

  static constexpr std::string_view record_name = "PresenceWorker";
  static constexpr std::size_t array_min = 14;
  static constexpr auto fields() {
    using M = PresenceWorker;
    return std::tuple{required("worker_id", &M::worker_id),
                      required("kind", &M::kind),
                      required("name", &M::name),
                      required("display_name", &M::display_name),
                      required("session_name", &M::session_name),
                      required("role", &M::role),
                      required("state", &M::state),
                      required("address", &M::address),
                      required("instance", &M::instance),
                      required("vault", &M::vault),
                      required("person", &M::person),
                      required("machine", &M::machine),
                      required("working_on", &M::working_on),
                      required("last_seen", &M::last_seen)};
  }
};

// The answer of remote_presence: the workers, why there are none (null when
// the read went well), `update` when this computer's tool is too old to give
// presence, and per host name asked the sentence of a host that gave none.
struct PresenceAnswer {
  bool ok = false;
  std::vector<PresenceWorker> workers;
  std::optional<std::string> reason;
  bool update = false;
  std::optional<Json> host_reasons;  // keyed in the order the hosts were asked

  static constexpr std::string_view record_name = "PresenceAnswer";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using M = PresenceAnswer;
    return std::tuple{required("ok", &M::ok), required("workers", &M::workers), required("reason", &M::reason),
                      field("update", &M::update, Omit::when_false),
                      field("host_reasons", &M::host_reasons, Omit::when_none)};
  }
};

// One entry of the document's "workers" as the interface's record, or none
// when it lacks a worker id, a state or a readable last_seen.
std::optional<Json> read_presence_record(const Json& entry);

// {ok, workers, reason} of a whole document; none when it is neither a
// presence document nor an error document.
std::optional<Json> read_presence_doc(const Json& doc);

Json make_presence_answer(Json workers, std::optional<std::string> reason);

// Milliseconds since 1970 of an RFC 3339 date-time with a zone; none when
// the text is not one.
std::optional<int64_t> parse_last_seen_millis(std::string_view text);

// "ws12.lan." -> "ws12"; addresses and names with white space stay whole.
std::string short_machine_name(std::string_view text);

// Merges a host's records into `list`: one record per worker id, the newer
// one kept (on a tie the one that brings a display name).
void merge_host_workers(Json& list, const Json& host_workers);

// Newer last_seen first; records without one after; then worker id.
bool presence_order(const Json& a, const Json& b);

}  // namespace ondrel
