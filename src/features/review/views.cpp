/*
 * Resolves a session id and turn number to a stored turn, then compares that turn's start tree
 * with its end tree, or with a fresh worktree snapshot while no end is recorded. The typed
 * functions do the work, and thin wrappers turn their records into JSON. Where two git lookups are
 * needed, one runs on a std::async thread while the caller's thread does the other. Failures
 * travel up as the sentence held in std::expected.
 */
#include "features/review/views.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/review/screening.hpp"
#include "features/review/state.hpp"

namespace ondrel::review {

namespace fs = std::filesystem;

// Matches `n` against the number stored in each record, not its position in the list. The result
// holds its own copies, so callers may keep references into a FoundTurn for as long as that object
// lives.
std::expected<FoundTurn, std::string> find_review_turn(const std::string& id, uint32_t n) {
  auto index = TRY(load_review_index(id));
  auto host = TRY(normalize_host_arg(index.host));
  for (const auto& t : index.turns)
    if (t.n == n) return FoundTurn{index, host, t};
  return std::unexpected(std::string(kTurnNotKept));
}

namespace {

// An error passes through unchanged; only a successful record is serialised.
template <class T>
std::expected<Json, std::string> as_json(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return write_record(*r);
}

}  // namespace

std::expected<TurnList, std::string> turn_list(HostFileService& host_files, const Host& host, const std::string& id,
                                               const std::string& cwd) {
  TurnList out;
  // Fills just the SessionIndex part, so `git` stays empty unless a folder was named: empty means
  // not asked, false means asked and not in a worktree.
  static_cast<SessionIndex&>(out) = TRY(load_review_index(id));
  if (!cwd.empty()) out.git = worktree_root(host_files, host, cwd).has_value();
  return out;
}

std::expected<std::vector<SessionIndex>, std::string> project_review_list(HostFileService& host_files, const Host& host,
                                                                          const std::string& cwd) {
  std::vector<SessionIndex> out;
  auto root = worktree_root(host_files, host, cwd);
  // A folder outside a worktree answers an empty list, not an error.
  if (!root) return out;
  auto indexes = TRY(sentence_only(stored_indexes()));
  for (auto& index : indexes) {
    if (!index_matches_place(index, host, *root)) continue;
    // One turn with a known file count above zero is enough. Counts of none, 0 and 3 list the
    // session; none and 0 leave it out.
    bool changed = false;
    for (const auto& t : index.turns) changed = changed || (t.files && *t.files > 0);
    if (changed) out.push_back(std::move(index));
  }
  return out;
}

std::expected<Json, std::string> session_turns(HostFileService& host_files, const Host& host, const std::string& id,
                                               const std::string& cwd) {
  return as_json(turn_list(host_files, host, id, cwd));
}
std::expected<Json, std::string> project_reviews(HostFileService& host_files, const Host& host,
                                                 const std::string& cwd) {
  return as_json(project_review_list(host_files, host, cwd));
}
std::expected<Json, std::string> review_turn_files(HostFileService& host_files, const std::string& id, uint32_t n) {
  return as_json(turn_file_list(host_files, id, n));
}
std::expected<Json, std::string> turn_file_view(HostFileService& host_files, const std::string& id, uint32_t n,
                                                const std::string& path) {
  return as_json(file_view(host_files, id, n, path));
}

std::expected<std::vector<TurnFile>, std::string> turn_file_list(HostFileService& host_files, const std::string& id,
                                                                 uint32_t n) {
  auto found = TRY(find_review_turn(id, n));
  const std::string& root = found.index.root;
  std::string end;
  if (found.turn.end) {
    end = *found.turn.end;
  } else {
    // Without a recorded end the worktree as it stands now is the end side, so repeated calls can
    // give different lists.
    auto now = TRY(snapshot_worktree_tree(host_files, found.host, root));
    end = now;
  }
  return TRY(turn_files(host_files, found.host, root, found.turn.start, end, found.turn.touched));
}

// Locally lstat looks at the name itself without following it. On a host the parent folder is
// listed and the matching entry's flag is taken. False therefore also covers a path that could not
// be looked up.
bool is_link_at(HostFileService& host_files, const Host& host, const std::string& path) {
  if (!host) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  fs::path p(path);
  // A path such as "/a/b/" has an empty filename, so there is no name to search the parent's
  // listing for.
  if (!p.has_parent_path() || p.filename().empty()) return false;
  auto entries = hostfs_list_dir(host_files, host, p.parent_path().string());
  if (!entries) return false;
  for (const auto& e : *entries)
    if (e.name == p.filename().string()) return e.link;
  return false;
}

// A path that is missing, a link or no regular file counts as having no file, which matches only
// an end tree without an entry. Locally git's object id is compared; on a host, the size and then
// the bytes.
bool unchanged_since_end(HostFileService& host_files, const Host& host, const std::string& root, const std::string& abs,
                         const std::string& rel, const std::optional<TreeEntry>& end) {
  if (!host) {
    struct stat st{};
    // stat follows links, so a link to a regular file passes S_ISREG; the separate link check is
    // what catches it.
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_link_at(host_files, host, abs)) return !end;
    auto id = run_git_text(host_files, host, root, {"hash-object", "--", rel});
    if (!id) return !end;
    return end && *id == end->id;
  }
  auto st = stat_path(host_files, host, abs);
  if (!st.file || is_link_at(host_files, host, abs)) return !end;
  if (!end) return false;
  // Differing sizes settle it without fetching content: 120 bytes then and 121 now is a change. An
  // entry without a size goes on to the byte comparison.
  if (end->size && *end->size != st.size) return false;
  // The task borrows locals by reference, so it must finish before this function returns; the
  // get() below ensures that.
  auto theirs = std::async(std::launch::async,
                           [&] { return run_git(host_files, host, root, {"cat-file", "blob", end->id}); });
  auto now = read_whole_file(host_files, host, abs);
  auto then = theirs.get();
  // A failed read on either side, or a file gone since the stat, answers false.
  return now && *now && then && **now == *then;
}

std::expected<FileView, std::string> file_view(HostFileService& host_files, const std::string& id, uint32_t n,
                                               const std::string& path) {
  auto found = TRY(find_review_turn(id, n));
  const Host& host = found.host;
  const std::string& root = found.index.root;
  const TurnRecord& turn = found.turn;
  // Resolved before the path reaches git or the file service; a refusal ends the call here.
  auto abs_path = TRY(resolve_in_worktree(root, path));
  const std::string abs = abs_path.string();
  std::string end_tree;
  if (turn.end) {
    end_tree = *turn.end;
  } else {
    auto now = TRY(snapshot_worktree_tree(host_files, host, root));
    end_tree = now;
  }
  const bool own = std::find(turn.touched.begin(), turn.touched.end(), path) != turn.touched.end();
  auto start_lookup = std::async(std::launch::async,
                                 [&] { return tree_entry(host_files, host, root, turn.start, path); });
  auto end_entry = tree_entry(host_files, host, root, end_tree, path);
  // When both lookups fail, the start side's error is the one reported.
  auto start_entry = TRY(start_lookup.get());
  if (!end_entry) return std::unexpected(end_entry.error());
  // One special side is enough: a regular file replaced by a link during the turn is hidden as
  // well.
  const bool special = (start_entry && is_special_mode(start_entry->mode)) ||
                       (*end_entry && is_special_mode((*end_entry)->mode));
  FileView out;
  out.own = own;
  out.ended = turn.end.has_value();
  out.special = special;
  // Set ahead of the early returns, so a hidden file still reports whether it has changed since
  // the end.
  out.unchanged_since = unchanged_since_end(host_files, host, root, abs, path, *end_entry);
  out.abs = text::utf8_lossy(abs);
  if (special) {
    out.hidden = std::string(kLinkOrSubmodule);
    return out;
  }
  // The companion tool is asked about the worktree file; it reads the file
  // itself, by its path.
  if (auto st = stat_path(host_files, host, abs); st.file && st.size <= kBlobLimit)
    if (ctx_read_raw_at(host_files, host, abs, root).kind == CtxReadOutcome::Kind::refused) {
      // A refusal for the file as it is now hides both tree versions too. `before` and `after`
      // keep their defaults.
      out.hidden = std::string(kNotShownInProject);
      return out;
    }
  auto start_read = std::async(std::launch::async, [&] { return blob_at(host_files, host, root, turn.start, path); });
  auto end_read = blob_at(host_files, host, root, end_tree, path);
  auto before = TRY(start_read.get());
  if (!end_read) return std::unexpected(end_read.error());
  auto screened = screen_file_texts(path, before, *end_read);
  // Screening yields either a sentence or both sides, so `hidden` and the texts are never filled
  // together.
  if (auto* sentence = std::get_if<std::string>(&screened)) {
    out.hidden = *sentence;
  } else {
    auto& sides = std::get<std::pair<FileSide, FileSide>>(screened);
    out.before = std::move(sides.first);
    out.after = std::move(sides.second);
  }
  return out;
}

}  // namespace ondrel::review
