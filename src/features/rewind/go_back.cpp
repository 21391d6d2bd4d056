#include "features/rewind/go_back.hpp"

#include <mutex>

#include "base/failure.hpp"
#include "features/rewind/place.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/preview.hpp"
#include "features/rewind/restore.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

constexpr int kFreeNumberTries = 1000;

// Hands out the saved-state number before any file is touched, so it is
// never handed out twice; a number whose undo ref exists already (left by
// a forgotten book) is passed over.
std::expected<uint32_t, std::string> reserve_saved_number(HostFileService& host_files, const OpLimit& limit,
                                                          const std::string& session_id, const TurnPlace& place) {
  std::lock_guard lock(rewind_store_lock());
  auto loaded = TRY(load_book(session_id));
  Book book = std::move(loaded);
  uint32_t k = std::max<uint32_t>({book.next_saved, book.saved.empty() ? 1u : book.saved.back().k + 1, 1u});
  for (int tries = 0; place_ref_exists(host_files, limit, place, turn_ref(session_id, "undo-" + std::to_string(k)));
       ++k, ++tries) {
    if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
    if (tries >= kFreeNumberTries) return std::unexpected(std::string("no free undo number"));
  }
  book.next_saved = k + 1;
  TRY(save_book(book));
  return k;
}

}  // namespace

std::expected<WentBack, std::string> go_back_to(HostFileService& host_files, const std::string& session_id,
                                                bool to_saved, uint32_t number, CancelFlag cancel) {
  const auto limit = OpLimit::fresh(std::chrono::seconds(60), std::move(cancel));
  auto loaded = TRY(load_book_for_going_back(host_files, session_id));
  const Book book = std::move(loaded.first);
  const TurnPlace place = place_of(book);
  const fs::path& root = place.root;
  auto target = TRY(find_point(book, to_saved, number));
  TRY(check_folder_free(book.host, book.root, session_id));
  if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
  auto has = TRY(place_has_tree(host_files, limit, place, target.tree));
  if (!has) {
    if (auto stop = op_stop_reason(limit)) return std::unexpected(*stop);
    return std::unexpected(std::string(kNotKept));
  }
  auto now_tree = TRY(place_snapshot(host_files, limit, place));
  auto parent = place_head(host_files, limit, place);
  auto saved_commit = TRY(place_commit(host_files, limit, place, now_tree, parent, CommitKind::saved));
  auto k = TRY(reserve_saved_number(host_files, limit, session_id, place));
  const std::string undo_ref = turn_ref(session_id, "undo-" + std::to_string(k));
  auto made = TRY(place_create_ref(host_files, limit, place, undo_ref, saved_commit));
  if (!made) return std::unexpected(undo_ref + " exists already. Nothing was changed.");
  if (auto free = check_folder_free(book.host, book.root, session_id); !free) {
    place_delete_ref_now(host_files, place, undo_ref);
    return std::unexpected(free.error());
  }
  auto restored = place_restore(host_files, limit, place, now_tree, target.tree);
  if (restored) {
    if (auto recorded = add_saved_state(host_files, limit, session_id, k, now_tree, saved_commit, root, false);
        !recorded)
      // The files went back: the answer says so and where the folder as it
      // was is kept, so nothing is lost even without the book's record.
      return std::unexpected("The files went back, but the saved state could not be recorded (" + recorded.error() +
                             "). The folder as it was is saved under " + undo_ref + ".");
    return WentBack{k, std::move(restored->files), std::move(restored->left)};
  }
  if (!restored.error().partial) {
    place_delete_ref_now(host_files, place, undo_ref);
    return std::unexpected(restored.error().message);
  }
  (void)add_saved_state(host_files, OpLimit::fresh(std::chrono::seconds(15)), session_id, k, now_tree, saved_commit,
                        root, true);
  return std::unexpected(restored.error().message + " The folder as it was is saved under " + undo_ref +
                         "; Undo restore brings it back (undo-" + std::to_string(k) + ").");
}

std::expected<Json, std::string> go_back(HostFileService& host_files, const std::string& session_id, bool to_saved,
                                         uint32_t number, CancelFlag cancel) {
  auto went = TRY(go_back_to(host_files, session_id, to_saved, number, std::move(cancel)));
  return write_record(went);
}

}  // namespace ondrel::rewind
