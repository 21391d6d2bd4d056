/*
 * Keeps each session's book of turn points and saved states in step with the git refs that hold
 * their commits. Saving a point goes through commit, ref and book in that order, so the book does
 * not name a commit before its ref is set. The functions that load or change a book hold the store
 * lock throughout, their git calls included. Both lists are bounded, and an entry pushed out loses
 * its ref with it.
 */
#include "features/rewind/points.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "features/git/repo_facts.hpp"
#include "features/rewind/store_files.hpp"
#include "features/rewind/tree_diff.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointMessage = "Ondrel: the worktree before a prompt";

void print_failure(const std::string& text) { log_line("rewind", "%s", text.c_str()); }

// Deleted under the limit; failures are ignored.
void drop_ref(const OpLimit& limit, const fs::path& folder, const std::string& ref) {
  (void)rewind_git(limit, folder, {"update-ref", "-d", ref});
}

}  // namespace

// Points use the bare number and saved states "undo-" and theirs: session "ab" has
// "refs/ondrel/turns/ab/3" and "refs/ondrel/turns/ab/undo-3", so equal numbers do not collide.
std::string turn_ref(const std::string& session_id, const std::string& name) {
  return "refs/ondrel/turns/" + session_id + "/" + name;
}

void delete_ref(const fs::path& folder, const std::string& ref) {
  auto cmd = process::Command::argv("git", {"update-ref", "-d", ref});
  cmd.in(folder.string());
  (void)process::run(cmd, {.capture_stdout = false, .capture_stderr = false});
}

bool folder_exists(const fs::path& folder) {
  struct stat st{};
  return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void save_turn_point(const std::optional<std::string>& host, const std::string& session_id, const fs::path& folder,
                     const std::string& tree, uint64_t at) {
  if (host) return;
  // The id becomes part of ref names, so a bad one is logged and nothing is saved.
  if (auto id = check_session_id(session_id); !id) return print_failure(id.error());
  const auto limit = OpLimit::fresh(std::chrono::seconds(15));
  std::lock_guard lock(rewind_store_lock());
  auto loaded = load_book(session_id);
  if (!loaded) return print_failure(loaded.error());
  Book book = std::move(*loaded);
  // The session has moved to another folder: the point refs in the old one are dropped and the
  // book starts anew there. Both counters carry over, so numbers already given out are not used
  // again.
  if (book.root != folder.string() && !same_folder(book.root, folder)) {
    if (!book.points.empty() && folder_exists(book.root))
      for (const auto& p : book.points) drop_ref(limit, book.root, turn_ref(session_id, std::to_string(p.n)));
    book = Book{.id = session_id, .root = folder.string(), .next = book.next, .next_saved = book.next_saved};
  }
  if (!book.points.empty()) {
    const Point& last = book.points.back();
    // A time before the last point's counts as 0 elapsed instead of wrapping: last 5000 and at
    // 4000 give 0, while at 5300 gives 300.
    const uint64_t since = at > last.at ? at - last.at : 0;
    // The same tree again within kRepeatMs adds nothing. An unchanged tree after a longer pause
    // does get its own point.
    if (last.tree == tree && since < kRepeatMs) return;
  }
  auto head = head_commit(limit, folder);
  uint32_t n = std::max<uint32_t>({book.next, book.points.empty() ? 1u : book.points.back().n + 1, 1u});
  auto commit = commit_tree(limit, folder, tree, head, std::string(kPointMessage));
  if (!commit) return print_failure(commit.error());
  // The point's ref is made or, left by a book that did not read, moved.
  if (auto set = rewind_git(limit, folder, {"update-ref", turn_ref(session_id, std::to_string(n)), *commit}); !set)
    return print_failure(set.error());
  book.points.push_back(Point{n, tree, *commit, head, at});
  book.next = n + 1;
  // Points are appended in order, so the front is the oldest. Its ref goes too, after which git
  // may collect the commit.
  while (book.points.size() > kMaxPoints) {
    drop_ref(limit, folder, turn_ref(session_id, std::to_string(book.points.front().n)));
    book.points.erase(book.points.begin());
  }
  if (auto saved = save_book(book); !saved) print_failure(saved.error());
}

std::optional<std::string> save_turn_point_now(const std::optional<std::string>& host, const std::string& session_id,
                                               const std::string& folder) {
  if (host) return std::nullopt;
  // Taken before the snapshot, which may run for seconds, so the point carries the time of the
  // call.
  const uint64_t at = now_ms();
  auto top = git::git_repo_root(folder);
  if (!top) return std::nullopt;
  auto tree = snapshot_tree(OpLimit::fresh(std::chrono::seconds(15)), *top);
  if (!tree) {
    print_failure(tree.error());
    // The repository top is given even when no point could be saved; none means a host or a folder
    // outside a repository.
    return top;
  }
  save_turn_point(std::nullopt, session_id, *top, *tree, at);
  return top;
}

std::expected<void, std::string> add_saved_state(const OpLimit& limit, const std::string& session_id, uint32_t k,
                                                 const std::string& tree, const std::string& commit,
                                                 const fs::path& folder, bool partial) {
  std::lock_guard lock(rewind_store_lock());
  auto loaded = TRY(load_book(session_id));
  Book book = std::move(loaded);
  book.saved.push_back(Saved{k, tree, commit, now_ms(), partial});
  while (book.saved.size() > kMaxSaved) {
    // The oldest state that is not partial goes first; the very oldest goes only when all are
    // partial. With states 1 (partial), 2 and 3, number 2 is dropped.
    auto drop = book.saved.begin();
    for (auto it = book.saved.begin(); it != book.saved.end(); ++it)
      if (!it->partial) {
        drop = it;
        break;
      }
    // Built before the erase, which makes the iterator invalid.
    const std::string ref = turn_ref(session_id, "undo-" + std::to_string(drop->k));
    book.saved.erase(drop);
    drop_ref(limit, folder, ref);
  }
  return save_book(book);
}

std::expected<void, std::string> forget_turn_points(const std::string& session_id) {
  TRY(check_session_id(session_id));
  const auto limit = OpLimit::fresh(std::chrono::seconds(15));
  std::lock_guard lock(rewind_store_lock());
  auto loaded = TRY(load_book(session_id));
  const Book& book = loaded;
  if (folder_exists(book.root)) {
    // Undo refs of partial states outlive the book: they hold the folder as it was before a going
    // back that stopped midway.
    std::vector<std::string> keep;
    for (const auto& s : book.saved)
      if (s.partial) keep.push_back(turn_ref(session_id, "undo-" + std::to_string(s.k)));
    // The closing slash keeps session "ab" from matching the refs of session "abc".
    const std::string prefix = "refs/ondrel/turns/" + session_id + "/";
    // Asks git rather than the book, so refs the book no longer names are removed as well. A
    // failed listing removes none.
    auto listed = rewind_git_text(limit, book.root, {"for-each-ref", "--format=%(refname)", prefix});
    const std::string text = listed.value_or("");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = nl + 1;
      if (line.starts_with(prefix) && std::find(keep.begin(), keep.end(), line) == keep.end())
        drop_ref(limit, book.root, line);
    }
  }
  // The book goes last, since its root and partial states were needed above. A file that is
  // already gone counts as success.
  auto path = TRY(book_path(session_id));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_error_text(ec.value()));
  return {};
}

std::expected<std::vector<Point>, std::string> turn_points(const std::string& session_id) {
  std::lock_guard lock(rewind_store_lock());
  auto book = TRY(load_book(session_id));
  return std::move(book.points);
}

std::expected<Json, std::string> list_points(const std::string& session_id) {
  auto points = TRY(turn_points(session_id));
  return write_record(points);
}

}  // namespace ondrel::rewind
