/*
 * Holds the process-wide review folder and running-turn table, and turns stored index text and
 * worktree paths into checked values. The folder is unset until init_review_undo_dir finds a data
 * folder, so callers of review_dir must handle none, as check_text does with an unchecked verdict.
 * The folder's path is read and written under one mutex and handed out as a copy.
 */
#include "features/review/state.hpp"

#include <system_error>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/name_path_helpers.hpp"

namespace ondrel::review {

namespace fs = std::filesystem;

namespace {

std::mutex g_dir_mu;
std::optional<std::filesystem::path> g_dir;

}  // namespace

PlaceKey make_place_key(const std::optional<std::string>& host, const std::filesystem::path& folder) {
  return PlaceKey{host, folder};
}

std::optional<std::filesystem::path> review_dir() {
  std::lock_guard lock(g_dir_mu);
  return g_dir;
}

void init_review_undo_dir() {
  std::lock_guard lock(g_dir_mu);
  // The first folder set stays: a later call changes nothing, also after a test has set its own.
  if (g_dir) return;
  auto data = app_data_dir();
  if (data.empty()) return;
  auto dir = data / "review";
  // The folders take the default mode; a failure shows at the first write.
  std::error_code ec;
  fs::create_directories(dir / "undo", ec);
  g_dir = dir;
}

void set_review_dir_for_tests(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir = std::move(dir);
}

RunningTurns& running_turns() {
  // Made at the first call, which C++ guarantees to happen once even with several threads; all
  // callers share this one table.
  static RunningTurns table;
  return table;
}

// All or nothing: a single malformed turn makes the whole index none, so a caller never works with
// part of the turns. A missing or null "host" or "end" is valid and stays empty, while "started"
// must be there and read as an unsigned number. Unknown keys are ignored.
std::optional<Index> read_index(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  Index index;
  auto id = v.find("id");
  auto root = v.find("root");
  auto turns = v.find("turns");
  if (id == v.end() || !id->is_string() || root == v.end() || !root->is_string() || turns == v.end() ||
      !turns->is_array())
    return std::nullopt;
  index.id = id->get<std::string>();
  index.root = root->get<std::string>();
  if (auto host = v.find("host"); host != v.end() && !host->is_null()) {
    if (!host->is_string()) return std::nullopt;
    index.host = host->get<std::string>();
  }
  for (const auto& t : *turns) {
    if (!t.is_object()) return std::nullopt;
    Turn turn;
    if (auto end = t.find("end"); end != t.end() && !end->is_null()) {
      if (!end->is_string()) return std::nullopt;
      turn.end = end->get<std::string>();
    }
    auto started = t.find("started");
    if (started == t.end()) return std::nullopt;
    auto n = json::read_as<uint64_t>(*started);
    if (!n) return std::nullopt;
    turn.started = *n;
    index.turns.push_back(std::move(turn));
  }
  return index;
}

bool index_is_for_place(const Index& index, const std::optional<std::string>& host,
                        const std::filesystem::path& folder) {
  // An exact text comparison: "/w" and "/w/" are different roots, and an index without a host
  // matches only a place without one.
  return index.root == text::utf8_lossy(folder.native()) && index.host == host;
}

std::vector<std::string> stat_paths_in(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  std::vector<std::string> large;
  for (const auto& p : paths)
    if (is_large_file(folder.string(), p)) large.push_back(p);
  return large;
}

// Works on the text alone and does not look at links. "src//./a.cpp/" becomes folder/src/a.cpp. A
// ".." is refused only as a whole part, so "a..b" is a valid name.
std::expected<std::filesystem::path, std::string> resolve_in_worktree(const std::filesystem::path& folder,
                                                                      std::string_view path) {
  // Repeated separators, inner "." parts and a trailing "/" name the same
  // place; a leading "/" or "./" and any ".." do not name one inside.
  const std::string bad = "not a path inside the worktree";
  if (path.empty() || path.front() == '/' || path.starts_with("./") || path.find('\0') != std::string_view::npos)
    return std::unexpected(bad);
  std::string clean;
  size_t start = 0;
  // `start` may equal the size once, after a trailing "/"; that round sees an empty part, skips it
  // and moves past the end.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part == "..") return std::unexpected(bad);
    if (part.empty() || part == ".") continue;
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  // Nothing is left of a path such as ".", which would otherwise name the worktree folder itself.
  if (clean.empty()) return std::unexpected(bad);
  return folder / std::filesystem::path(clean);
}

}  // namespace ondrel::review
