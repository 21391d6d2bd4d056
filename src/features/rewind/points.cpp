#include "features/rewind/points.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "features/git/repo_facts.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/trees.hpp"
#include "features/rewind/place.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

void print_failure(const std::string& text) { log_line("rewind", "%s", text.c_str()); }

}  // namespace

std::string turn_ref(const std::string& session_id, const std::string& name) {
  return "refs/ondrel/turns/" + session_id + "/" + name;
}

void save_turn_point(HostFileService& host_files, const std::optional<std::string>& host, const std::string& session_id,
                     const fs::path& folder, const std::string& tree, uint64_t at) {
  if (host && host->empty()) return;
  if (auto id = check_session_id(session_id); !id) return print_failure(id.error());
  const auto limit = OpLimit::fresh(std::chrono::seconds(15));
  std::lock_guard lock(rewind_store_lock());
  auto loaded = load_book(session_id);
  if (!loaded) return print_failure(loaded.error());
  Book book = std::move(*loaded);
  if (!same_place(book, host, folder)) {
    const TurnPlace old = place_of(book);
    if (!book.points.empty() && place_is_folder(host_files, old))
      for (const auto& p : book.points)
        place_delete_ref(host_files, limit, old, turn_ref(session_id, std::to_string(p.n)));
    book = Book{
        .id = session_id, .root = folder.string(), .next = book.next, .next_saved = book.next_saved, .host = host};
  }
  const TurnPlace place = place_of(book);
  if (!book.points.empty()) {
    const Point& last = book.points.back();
    const uint64_t since = at > last.at ? at - last.at : 0;
    if (last.tree == tree && since < kRepeatMs) return;
  }
  auto head = place_head(host_files, limit, place);
  uint32_t n = std::max<uint32_t>({book.next, book.points.empty() ? 1u : book.points.back().n + 1, 1u});
  auto commit = place_commit(host_files, limit, place, tree, head, CommitKind::point);
  if (!commit) return print_failure(commit.error());
  // The point's ref is made or, left by a book that did not read, moved.
  if (auto set = place_set_ref(host_files, limit, place, turn_ref(session_id, std::to_string(n)), *commit); !set)
    return print_failure(set.error());
  book.points.push_back(Point{n, tree, *commit, head, at});
  book.next = n + 1;
  while (book.points.size() > kMaxPoints) {
    place_delete_ref(host_files, limit, place, turn_ref(session_id, std::to_string(book.points.front().n)));
    book.points.erase(book.points.begin());
  }
  if (auto saved = save_book(book); !saved) print_failure(saved.error());
}

std::optional<std::string> save_turn_point_now(HostFileService& host_files, const std::optional<std::string>& host,
                                               const std::string& session_id, const std::string& folder) {
  if (host && host->empty()) return std::nullopt;
  uint64_t at = now_ms();
  auto top = host ? review::worktree_root(host_files, host, folder) : git::git_repo_root(folder);
  if (!top) return std::nullopt;
  const TurnPlace place{host, *top};
  // A host's point is stamped by the host's clock, as its messages are.
  if (host) at = place_now_ms(host_files, place);
  auto tree = place_snapshot(host_files, OpLimit::fresh(std::chrono::seconds(15)), place);
  if (!tree) {
    print_failure(tree.error());
    return top;
  }
  save_turn_point(host_files, host, session_id, *top, *tree, at);
  return top;
}

std::expected<void, std::string> add_saved_state(HostFileService& host_files, const OpLimit& limit,
                                                 const std::string& session_id, uint32_t k, const std::string& tree,
                                                 const std::string& commit, const fs::path& folder, bool partial) {
  std::lock_guard lock(rewind_store_lock());
  auto loaded = TRY(load_book(session_id));
  Book book = std::move(loaded);
  const TurnPlace place{book.host, folder};
  book.saved.push_back(Saved{k, tree, commit, now_ms(), partial});
  while (book.saved.size() > kMaxSaved) {
    auto drop = book.saved.begin();
    for (auto it = book.saved.begin(); it != book.saved.end(); ++it)
      if (!it->partial) {
        drop = it;
        break;
      }
    const std::string ref = turn_ref(session_id, "undo-" + std::to_string(drop->k));
    book.saved.erase(drop);
    place_delete_ref(host_files, limit, place, ref);
  }
  return save_book(book);
}

std::expected<void, std::string> forget_turn_points(HostFileService& host_files, const std::string& session_id) {
  TRY(check_session_id(session_id));
  const auto limit = OpLimit::fresh(std::chrono::seconds(15));
  std::lock_guard lock(rewind_store_lock());
  auto loaded = TRY(load_book(session_id));
  const Book& book = loaded;
  const TurnPlace place = place_of(book);
  if (place_is_folder(host_files, place)) {
    std::vector<std::string> keep;
    for (const auto& s : book.saved)
      if (s.partial) keep.push_back(turn_ref(session_id, "undo-" + std::to_string(s.k)));
    for (const auto& ref : place_refs(host_files, limit, place, "refs/ondrel/turns/" + session_id + "/"))
      if (std::find(keep.begin(), keep.end(), ref) == keep.end()) place_delete_ref(host_files, limit, place, ref);
  }
  auto path = TRY(book_path(session_id));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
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
