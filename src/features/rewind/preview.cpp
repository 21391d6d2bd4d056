/*
 * Works out what going back to a kept point would do, without changing the folder's files. The
 * session's book is loaded and its root checked, the point is looked up, then the folder as it
 * stands is snapshotted and compared with the point's tree. One time limit covers the snapshot,
 * the comparison and the look at the head.
 */
#include "features/rewind/preview.hpp"

#include <mutex>

#include "base/failure.hpp"
#include "features/review/state.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

// Saved states and turn points sit in separate lists, each with its own numbers, so one number can
// name one of each. A saved state carries no head, which leaves a caller no branch to compare.
std::expected<PointTarget, std::string> find_point(const Book& book, bool saved, uint32_t number) {
  if (saved) {
    for (const auto& s : book.saved)
      if (s.k == number) return PointTarget{s.tree, std::nullopt};
  } else {
    for (const auto& p : book.points)
      if (p.n == number) return PointTarget{p.tree, p.head};
  }
  return std::unexpected(std::string(kNotKept));
}

std::expected<std::pair<Book, fs::path>, std::string> load_book_for_going_back(const std::string& session_id) {
  std::expected<Book, std::string> book;
  {
    // Held just for the read; the checks after it work on this copy.
    std::lock_guard lock(rewind_store_lock());
    book = load_book(session_id);
  }
  if (!book) return std::unexpected(book.error());
  if (book->root.empty()) return std::unexpected(std::string("There is nothing to go back to yet."));
  if (!folder_exists(book->root))
    return std::unexpected(std::string("The folder of this session is not there any more."));
  fs::path root = book->root;
  return std::make_pair(std::move(*book), std::move(root));
}

std::expected<GoingBackPreview, std::string> preview_of_going_back(const std::string& session_id, uint32_t n,
                                                                   CancelFlag cancel) {
  const auto limit = OpLimit::fresh(std::chrono::seconds(60), std::move(cancel));
  auto loaded = TRY(load_book_for_going_back(session_id));
  const Book& book = loaded.first;
  const fs::path& root = loaded.second;
  auto target = TRY(find_point(book, false, n));
  // Kept as a result instead of returned early: a busy folder is part of the preview, not a
  // failure of it.
  auto free = check_folder_free(std::nullopt, book.root, session_id);
  auto now_tree = TRY(snapshot_tree(limit, root));
  auto diff = TRY(diff_trees(limit, root, now_tree, target.tree));
  GoingBackPreview out;
  for (const auto& c : diff.changes) out.files.push_back(FileOut{c.path, std::string(1, c.status)});
  if (target.head) {
    auto head = head_commit(limit, root);
    // A head that cannot be read counts as moved.
    out.head_moved = !head || *head != *target.head;
  }
  out.left = std::move(diff.left);
  if (!free) out.busy = free.error();
  return out;
}

std::expected<Json, std::string> preview_going_back(const std::string& session_id, uint32_t n, CancelFlag cancel) {
  auto preview = TRY(preview_of_going_back(session_id, n, std::move(cancel)));
  return write_record(preview);
}

}  // namespace ondrel::rewind
