// The review store: one index file per session in the review folder (its
// turns, the tree between turns, loose touched paths), the undo folder, the
// store lock held across every load-change-save, and the map of the hosts
// the recording commands last named for each session.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

inline constexpr size_t kMaxTurns = 40;
inline constexpr size_t kMaxTouched = 2000;
inline constexpr size_t kKeptUndoRecords = 200;
inline constexpr std::string_view kBadSessionId = "bad session id";
inline constexpr std::string_view kStoreNotReady = "review store not ready";
inline constexpr std::string_view kTurnNotKept = "This turn is no longer kept.";

using Host = std::optional<std::string>;

struct TurnRecord {
  uint32_t n = 0;
  std::string start;
  std::optional<std::string> end;
  uint64_t started = 0;
  std::optional<uint64_t> ended;
  std::optional<uint32_t> files, add, del, outside;
  std::vector<std::string> touched;
  bool uncertain = false;

  static constexpr std::string_view record_name = "Turn";
  static constexpr std::size_t array_min = 11;
  static constexpr auto fields() {
    using T = TurnRecord;
    return std::tuple{required("n", &T::n),
                      required("start", &T::start),
                      required("end", &T::end),
                      required("started", &T::started),
                      required("ended", &T::ended),
                      required("files", &T::files),
                      required("add", &T::add),
                      required("del", &T::del),
                      required("outside", &T::outside),
                      required("touched", &T::touched),
                      required("uncertain", &T::uncertain)};
  }
};

struct SessionIndex {
  std::string id;
  std::string root;
  Host host;
  std::vector<TurnRecord> turns;
  std::optional<std::string> base;
  uint32_t next = 0;
  std::vector<std::string> loose;

  // As the store file and the turn lists write it: "host" only for a host.
  static constexpr std::string_view record_name = "SessionIndex";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using I = SessionIndex;
    return std::tuple{
        required("id", &I::id),       required("root", &I::root), field("host", &I::host, Omit::when_none),
        required("turns", &I::turns), required("base", &I::base), required("next", &I::next),
        required("loose", &I::loose)};
  }
};

// One rejected file change, as its undo record keeps it. "root" names the
// worktree the walk to the file starts from (records of earlier builds lack
// it).
struct UndoRecord {
  std::string abs;
  Host host;
  bool prev = false;
  bool now = false;
  uint64_t at = 0;
  std::optional<std::string> root;

  static constexpr std::string_view record_name = "Undo";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using U = UndoRecord;
    return std::tuple{required("abs", &U::abs),   field("host", &U::host, Omit::when_none),
                      required("prev", &U::prev), required("now", &U::now),
                      required("at", &U::at),     field("root", &U::root, Omit::when_none)};
  }
};

Json turn_json(const TurnRecord& t);
Json index_json(const SessionIndex& index);
SessionIndex fresh_index(const std::string& id);

uint64_t now_ms();

std::expected<std::string, std::string> check_session_id(std::string_view id);
std::expected<std::filesystem::path, std::string> review_index_path(std::string_view id);
// A missing, unreadable or damaged file reads as a fresh index.
std::expected<SessionIndex, std::string> load_review_index(std::string_view id);
std::expected<void, Failure> save_review_index(const SessionIndex& index);
// Every index file of the store folder that reads as an index, in the
// folder's order (no lock; each file is read whole). The error is the
// folder's listing error.
std::expected<std::vector<SessionIndex>, Failure> stored_indexes();
// <review>/undo, made 0700 when missing.
std::expected<std::filesystem::path, Failure> review_undo_dir();

std::mutex& review_store_lock();

void remember_session_host(const std::string& id, const Host& host);
// Known: the host the session's recording commands named last (none: this computer).
std::optional<Host> remembered_session_host(const std::string& id);
void forget_session_hosts_for_tests();

bool index_matches_place(const SessionIndex& index, const Host& host, const std::string& root);
// Paths go to the open turn's touched list, else to `loose`; no duplicates,
// at most 2000.
void add_touched(SessionIndex& index, const std::vector<std::string>& paths);
// The open turn (the last, without an end), if any.
TurnRecord* open_turn(SessionIndex& index);

// The canonical path on the place, none when it cannot be resolved.
std::optional<std::string> real_path_at(HostFileService& host_files, const Host& host, const std::string& path);
// A path an agent named, relative to the worktree root ("/"-joined), or none
// when it does not lie strictly inside the root.
std::optional<std::string> normalize_touched_path(HostFileService& host_files, const Host& host,
                                                  const std::string& folder, const std::string& root,
                                                  const std::string& path);

// Keeps the newest 200 undo records (by the modification time of their
// ".json"), removing the others with their copies. Never fails.
void prune_undo_records(const std::filesystem::path& undo_dir);

}  // namespace ondrel::review
