/*
 * Keeps one JSON book of turns per session and turns the paths an agent names into paths relative
 * to a worktree root. A book is loaded by session id, changed in memory (open_turn, add_touched)
 * and saved whole; loading and saving take no lock, so the caller holds review_store_lock from the
 * load to the save, or a save in between is lost. Reading is strict within a file and lenient
 * about the file: one bad field refuses the book, and a refused book loads as a fresh one. The
 * remembered hosts are separate, held in memory under their own mutex.
 */
#include "features/review/store.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <system_error>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/text.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/name_path_helpers.hpp"
#include "features/review/state.hpp"

namespace ondrel::review {

namespace fs = std::filesystem;

namespace {

// A missing key and a null both read as none and are no error; another type sets `bad`. The flag
// is never cleared here, so index_from can read many fields and test it once at the end.
std::optional<std::string> opt_string(const Json& v, const char* key, bool& bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Works as opt_string does; a value that json::read_as refuses for T sets `bad` instead of passing
// as absent.
template <class T>
std::optional<T> opt_number(const Json& v, const char* key, bool& bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  auto n = json::read_as<T>(*it);
  if (!n) {
    bad = true;
    return std::nullopt;
  }
  return *n;
}

// On a non-string element the strings before it are still returned, so the list means something
// only while `bad` is false.
std::vector<std::string> string_list(const Json& v, const char* key, bool& bad) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return out;
  if (!it->is_array()) {
    bad = true;
    return out;
  }
  for (const auto& s : *it) {
    if (!s.is_string()) {
      bad = true;
      return out;
    }
    out.push_back(s.get<std::string>());
  }
  return out;
}

// Guards g_hosts, which lives only as long as the process.
std::mutex g_hosts_mu;
std::map<std::string, Host> g_hosts;

}  // namespace

Json turn_json(const TurnRecord& t) { return write_record(t); }

Json index_json(const SessionIndex& index) { return write_record(index); }

namespace {

// None when a required key is missing or of another type.
std::optional<SessionIndex> index_from(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  bool bad = false;
  SessionIndex index;
  auto id = v.find("id");
  auto root = v.find("root");
  auto turns = v.find("turns");
  // Only these three keys must be there. The remaining ones may be absent or null, but must have
  // the right type when present.
  if (id == v.end() || !id->is_string() || root == v.end() || !root->is_string() || turns == v.end() ||
      !turns->is_array())
    return std::nullopt;
  index.id = id->get<std::string>();
  index.root = root->get<std::string>();
  index.host = opt_string(v, "host", bad);
  index.base = opt_string(v, "base", bad);
  index.next = opt_number<uint32_t>(v, "next", bad).value_or(0);
  index.loose = string_list(v, "loose", bad);
  for (const auto& t : *turns) {
    if (!t.is_object()) return std::nullopt;
    TurnRecord turn;
    auto n = opt_number<uint32_t>(t, "n", bad);
    auto start = opt_string(t, "start", bad);
    auto started = opt_number<uint64_t>(t, "started", bad);
    // One turn without its number, start tree or start time refuses the whole book, not just that
    // turn, so no gap in the turns goes unnoticed.
    if (!n || !start || !started) return std::nullopt;
    turn.n = *n;
    turn.start = *start;
    turn.started = *started;
    turn.end = opt_string(t, "end", bad);
    turn.ended = opt_number<uint64_t>(t, "ended", bad);
    turn.files = opt_number<uint32_t>(t, "files", bad);
    turn.add = opt_number<uint32_t>(t, "add", bad);
    turn.del = opt_number<uint32_t>(t, "del", bad);
    turn.outside = opt_number<uint32_t>(t, "outside", bad);
    turn.touched = string_list(t, "touched", bad);
    if (auto u = t.find("uncertain"); u != t.end() && !u->is_null()) {
      if (!u->is_boolean()) return std::nullopt;
      turn.uncertain = u->get<bool>();
    }
    index.turns.push_back(std::move(turn));
  }
  // Catches the wrong types noted by the helpers for the book and for all its turns.
  if (bad) return std::nullopt;
  return index;
}

// A damaged book reads as a fresh one and stays where it is: nothing is set
// aside, and the next save of its session replaces it. A book is read and
// written whole, however long its paths make it.
constexpr JsonStoreRules kIndexStore{
    .max_bytes = SIZE_MAX,
    .keep_damaged = true,
};

// Gives index_from the shape load_json_store expects from a reader: a value, or a sentence saying
// why not.
std::expected<SessionIndex, std::string> stored_index(const StoredJson& stored) {
  auto index = index_from(stored.value);
  if (!index) return std::unexpected(std::string("not a review book"));
  return std::move(*index);
}

}  // namespace

// The root is empty and the host none until the caller fills them in, so index_matches_place
// refuses a real root before that.
SessionIndex fresh_index(const std::string& id) {
  SessionIndex index;
  index.id = id;
  return index;
}

uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

// The id becomes a file name, so the allowed characters leave out "/" and ".": "../x" is refused
// and cannot lead out of the review folder. Bytes are compared one by one, so a letter outside
// ASCII is refused too.
std::expected<std::string, std::string> check_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return std::unexpected(std::string(kBadSessionId));
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(std::string(kBadSessionId));
  }
  return std::string(id);
}

std::expected<fs::path, std::string> review_index_path(std::string_view id) {
  auto dir = review_dir();
  if (!dir) return std::unexpected(std::string(kStoreNotReady));
  auto ok = TRY(check_session_id(id));
  return *dir / (ok + ".json");
}

// Fails only when the store is not set up or the id is bad. The fresh index carries the asked id,
// so saving it writes to the same file.
std::expected<SessionIndex, std::string> load_review_index(std::string_view id) {
  auto path = TRY(review_index_path(id));
  if (auto index = load_json_store(path, kIndexStore, stored_index)) return std::move(*index);
  return fresh_index(std::string(id));
}

// The file is chosen by the id inside the index, which is checked again here.
std::expected<void, Failure> save_review_index(const SessionIndex& index) {
  auto path = TRY(review_index_path(index.id));
  return write_file_replacing(path, json::dump(index_json(index)), std::nullopt);
}

std::expected<std::vector<SessionIndex>, Failure> stored_indexes() {
  auto dir = review_dir();
  if (!dir) return std::unexpected(std::string(kStoreNotReady));
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  std::vector<SessionIndex> out;
  // Only opening the folder can fail the listing: an entry that cannot be
  // read is passed over, and a read that fails mid-way ends the walk with
  // the indexes found so far.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // Passes over what else lives in this folder, such as the undo folder and the index copies of
    // running snapshots.
    if (it->path().extension() != ".json") continue;
    if (auto index = load_json_store(it->path(), kIndexStore, stored_index)) out.push_back(std::move(*index));
  }
  return out;
}

std::expected<fs::path, Failure> review_undo_dir() {
  auto dir = review_dir();
  if (!dir) return std::unexpected(std::string(kStoreNotReady));
  auto undo = *dir / "undo";
  // A missing folder is made for this account only; one that is there is
  // used as it is.
  std::error_code ec;
  if (fs::is_directory(undo, ec)) return undo;
  // create_directories answers true only when it made the folder. If another process made it since
  // the check above, the answer is false without an error and its permissions stay as they are.
  if (fs::create_directories(undo, ec)) fs::permissions(undo, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  return undo;
}

// The mutex is not recursive: a thread that holds it must not call anything that takes it again.
std::mutex& review_store_lock() {
  static std::mutex mu;
  return mu;
}

void remember_session_host(const std::string& id, const Host& host) {
  std::lock_guard lock(g_hosts_mu);
  g_hosts[id] = host;
}

// Two levels of none: an empty result means nothing was remembered, while a result holding an
// empty Host means this computer.
std::optional<Host> remembered_session_host(const std::string& id) {
  std::lock_guard lock(g_hosts_mu);
  auto it = g_hosts.find(id);
  if (it == g_hosts.end()) return std::nullopt;
  return it->second;
}

void forget_session_hosts_for_tests() {
  std::lock_guard lock(g_hosts_mu);
  g_hosts.clear();
}

// The root is compared as text, so "/w" and "/w/" are different places.
bool index_matches_place(const SessionIndex& index, const Host& host, const std::string& root) {
  return index.root == root && index.host == host;
}

// Only the last turn can be open; an earlier one without an end is not looked at. The pointer goes
// into index.turns, so adding a turn may leave it dangling.
TurnRecord* open_turn(SessionIndex& index) {
  if (index.turns.empty() || index.turns.back().end) return nullptr;
  return &index.turns.back();
}

void add_touched(SessionIndex& index, const std::vector<std::string>& paths) {
  auto* turn = open_turn(index);
  auto& list = turn ? turn->touched : index.loose;
  for (const auto& p : paths) {
    // The limit counts what the list already holds: with 1,999 paths stored and three new ones
    // given, the first is added and the rest are dropped.
    if (list.size() >= kMaxTouched) break;
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
  }
}

// Both branches need the path to exist. That is why normalize_touched_path resolves a folder it
// has found and not the file itself.
std::optional<std::string> real_path_at(HostFileService& host_files, const Host& host, const std::string& path) {
  if (!host) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real.string();
  }
  auto st = stat_path(host_files, host, path);
  if (!st.exists || st.real.empty()) return std::nullopt;
  return st.real;
}

namespace {

// The rest goes under the folder even when it begins with "/" (".//x",
// "~//x"): a path operator would take it from the file system's root.
std::string joined_under(std::string_view folder, std::string_view rest) {
  std::string out(folder);
  out += '/';
  out += rest;
  return out;
}

}  // namespace

// For root "/w", folder "/w/src" and path "./new/a.cpp" with no folder "new", the full path is
// "/w/src/new/a.cpp". The walk up keeps "a.cpp" and "new", stops at "/w/src", and the result is
// "src/new/a.cpp".
std::optional<std::string> normalize_touched_path(HostFileService& host_files, const Host& host,
                                                  const std::string& folder, const std::string& root,
                                                  const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string abs;
  if (path.front() == '/') {
    abs = path;
  } else if (path.starts_with("~/")) {
    std::optional<std::string> home;
    if (!host) {
      if (const char* h = std::getenv("HOME")) home = h;
    } else {
      home = hostfs_session(host_files, *host);
    }
    if (!home) return std::nullopt;
    abs = joined_under(*home, path.substr(2));
  } else {
    std::string_view rest = path;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    abs = joined_under(folder, rest);
  }
  fs::path p(abs);
  // Holds the names below the folder being tried, last one first. A path ending in "/" has no last
  // name and is refused.
  std::vector<std::string> kept{p.filename().string()};
  if (kept.back().empty()) return std::nullopt;
  fs::path dir = p.parent_path();
  // The file may be deleted or not yet made, so the walk climbs to the nearest existing folder.
  // The last name is never resolved, so a link is reported under its own name and not its
  // target's.
  for (;;) {
    if (dir.empty()) return std::nullopt;
    if (stat_path(host_files, host, dir.string()).dir) break;
    if (!dir.has_parent_path() || dir.parent_path() == dir || dir.filename().empty()) return std::nullopt;
    kept.push_back(dir.filename().string());
    dir = dir.parent_path();
  }
  // Both sides are resolved, since either may lead through a link and would then not match as
  // text.
  auto real_dir = real_path_at(host_files, host, dir.string());
  auto real_root = real_path_at(host_files, host, root);
  if (!real_dir || !real_root) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& c : fs::path(*real_dir)) parts.push_back(c.string());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    // A ".." inside the existing part was resolved with the folder. One left among the kept names
    // has nothing on disk to resolve against, and joining it could step out of the root.
    if (*it == "." || *it == "..") return std::nullopt;
    parts.push_back(*it);
  }
  std::vector<std::string> root_parts;
  for (const auto& c : fs::path(*real_root)) root_parts.push_back(c.string());
  while (!root_parts.empty() && root_parts.back().empty()) root_parts.pop_back();
  // Compared name by name, so "/w2/a" does not count as inside "/w". The size test comes first: it
  // refuses the root itself and keeps std::equal from reading past the end of `parts`.
  if (parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    return std::nullopt;
  std::string rel;
  for (size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += parts[i];
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

void prune_undo_records(const fs::path& undo_dir) {
  // Records whose time cannot be read (a dangling link among them) are
  // left out; a link counts with its record's time.
  std::vector<std::pair<fs::file_time_type, std::string>> recs;
  std::error_code ec;
  for (fs::directory_iterator it(undo_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    if (auto timed = with_modified_time(it->path().string())) recs.push_back(std::move(*timed));
  }
  if (recs.size() <= kKeptUndoRecords) return;
  // Oldest first, with equal times ordered by name.
  std::sort(recs.begin(), recs.end());
  // Written as a sum because a subtraction of sizes could wrap. With 203 records, indexes 0, 1 and
  // 2 are removed.
  for (size_t i = 0; i + kKeptUndoRecords < recs.size(); ++i) {
    fs::path stem = recs[i].second;
    stem.replace_extension();
    // A record "x.json" goes together with "x.prev" and "x.now". Not every record has both copies,
    // and removing a missing file is no error.
    for (const char* ext : {".json", ".prev", ".now"}) fs::remove(stem.string() + ext, ec);
  }
}

}  // namespace ondrel::review
