/*
 * Takes a session's folder back to the tree of a recorded point or saved state in an order that
 * keeps the present files reachable. go_back_to snapshots the folder, commits that tree, reserves
 * a number under the store lock, ties an undo ref to the commit, and then moves files. A failure
 * before the move leaves the files as they were. How a failed move is handled depends on its
 * partial flag: the undo ref is either deleted or recorded as the way back.
 */
#include "features/rewind/go_back.hpp"

#include <mutex>

#include "base/failure.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/preview.hpp"
#include "features/rewind/restore.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

// Counts the taken numbers stepped over: 1000 may be passed, and the next one found taken ends the
// search with an error.
constexpr int kFreeNumberTries = 1000;
constexpr std::string_view kSavedMessage = "Ondrel: the worktree before going back";

bool ref_exists(const OpLimit& limit, const fs::path& folder, const std::string& ref) {
  return rewind_git(limit, folder, {"rev-parse", "-q", "--verify", ref}).has_value();
}

// Creates `ref` at `commit` only when no such ref exists; false when one
// does, an error otherwise.
std::expected<bool, std::string> create_ref_if_absent(const OpLimit& limit, const fs::path& folder,
                                                      const std::string& ref, const std::string& commit) {
  // The empty old value makes git refuse a ref that exists already.
  auto made = rewind_git(limit, folder, {"update-ref", ref, commit, ""});
  if (made) return true;
  // With the limit reached the git error goes back as it is; the ref is looked up only while there
  // is still time for an answer.
  if (op_stop_reason(limit)) return std::unexpected(made.error());
  if (ref_exists(limit, folder, ref)) return false;
  return std::unexpected(made.error());
}

// Hands out the saved-state number before any file is touched, so it is
// never handed out twice; a number whose undo ref exists already (left by
// a forgotten book) is passed over.
std::expected<uint32_t, std::string> reserve_saved_number(const OpLimit& limit, const std::string& session_id,
                                                          const fs::path& root) {
  // Held from loading the book to saving it, so two calls cannot read the same next_saved and take
  // the same number.
  std::lock_guard lock(rewind_store_lock());
  auto loaded = TRY(load_book(session_id));
  Book book = std::move(loaded);
  // The highest of three candidates: with next_saved 4 and a last saved state numbered 6 the
  // search starts at 7; with an empty book and next_saved 0 it starts at 1.
  uint32_t k = std::max<uint32_t>({book.next_saved, book.saved.empty() ? 1u : book.saved.back().k + 1, 1u});
  for (int tries = 0; ref_exists(limit, root, turn_ref(session_id, "undo-" + std::to_string(k))); ++k, ++tries) {
    if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
    if (tries >= kFreeNumberTries) return std::unexpected(std::string("no free undo number"));
  }
  // Written before the undo ref is made, so a failure further on skips this number instead of
  // handing it out again.
  book.next_saved = k + 1;
  TRY(save_book(book));
  return k;
}

}  // namespace

std::expected<WentBack, std::string> go_back_to(const std::string& session_id, bool to_saved, uint32_t number,
                                                CancelFlag cancel) {
  const auto limit = OpLimit::fresh(std::chrono::seconds(60), std::move(cancel));
  auto loaded = TRY(load_book_for_going_back(session_id));
  // Serves for lookups only. reserve_saved_number and add_saved_state load the book afresh, so
  // this copy must not be written back: it would undo the new next_saved.
  const Book book = std::move(loaded.first);
  const fs::path root = std::move(loaded.second);
  auto target = TRY(find_point(book, to_saved, number));
  TRY(check_folder_free(std::nullopt, book.root, session_id));
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  // Asks git whether the object is there and is a tree. A failure caused by the limit is told
  // apart from a tree that is gone.
  if (!rewind_git(limit, root, {"cat-file", "-e", target.tree + "^{tree}"})) {
    if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
    return std::unexpected(std::string(kNotKept));
  }
  auto now_tree = TRY(snapshot_tree(limit, root));
  auto parent = head_commit(limit, root);
  auto saved_commit = TRY(commit_tree(limit, root, now_tree, parent, std::string(kSavedMessage)));
  auto k = TRY(reserve_saved_number(limit, session_id, root));
  const std::string undo_ref = turn_ref(session_id, "undo-" + std::to_string(k));
  auto made = TRY(create_ref_if_absent(limit, root, undo_ref, saved_commit));
  if (!made) return std::unexpected(undo_ref + " exists already. Nothing was changed.");
  // Asked a second time because the snapshot and commit take a while, in which the folder may have
  // come into use. No file has moved yet, so the new undo ref is dropped again.
  if (auto free = check_folder_free(std::nullopt, book.root, session_id); !free) {
    delete_ref(root, undo_ref);
    return std::unexpected(free.error());
  }
  auto restored = restore_worktree(limit, root, now_tree, target.tree);
  if (restored) {
    // The files have gone back even when the record fails; the undo ref
    // still keeps the folder as it was.
    if (auto recorded = add_saved_state(limit, session_id, k, now_tree, saved_commit, root, false); !recorded)
      return std::unexpected(recorded.error());
    return WentBack{k, std::move(restored->files), std::move(restored->left)};
  }
  // Not partial means the folder still is as it was and needs no undo. Otherwise the state is
  // recorded as partial, under a fresh limit of 15 seconds, since the first one may be used up or
  // cancelled by now.
  if (!restored.error().partial) {
    delete_ref(root, undo_ref);
    return std::unexpected(restored.error().message);
  }
  (void)add_saved_state(OpLimit::fresh(std::chrono::seconds(15)), session_id, k, now_tree, saved_commit, root, true);
  return std::unexpected(restored.error().message + " The folder as it was is saved under " + undo_ref +
                         "; Undo restore brings it back (undo-" + std::to_string(k) + ").");
}

std::expected<Json, std::string> go_back(const std::string& session_id, bool to_saved, uint32_t number,
                                         CancelFlag cancel) {
  auto went = TRY(go_back_to(session_id, to_saved, number, std::move(cancel)));
  return write_record(went);
}

}  // namespace ondrel::rewind
