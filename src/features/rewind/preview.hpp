// What going back to a point would change: the comparison of the folder's
// snapshot with the point's tree, the paths going back leaves alone, and
// whether the branch or another session stands in the way.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/rewind/snapshot.hpp"
#include "features/rewind/store.hpp"
#include "features/rewind/tree_diff.hpp"

namespace ondrel::rewind {

inline constexpr std::string_view kNotKept = "This point is no longer kept.";

struct PointTarget {
  std::string tree;
  std::optional<std::string> head;
};

std::expected<PointTarget, std::string> find_point(const Book& book, bool saved, uint32_t number);
std::expected<std::pair<Book, std::filesystem::path>, std::string> load_book_for_going_back(
    const std::string& session_id);
// What going back to point `n` would change, and what stands in the way
// (`busy`: why the folder is not free, none when it is).
struct GoingBackPreview {
  std::vector<FileOut> files;
  std::vector<std::string> left;
  bool head_moved = false;
  std::optional<std::string> busy;

  static constexpr std::string_view record_name = "GoingBackPreview";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using P = GoingBackPreview;
    return std::tuple{required("files", &P::files), required("left", &P::left), required("head_moved", &P::head_moved),
                      required("busy", &P::busy)};
  }
};
std::expected<GoingBackPreview, std::string> preview_of_going_back(const std::string& session_id, uint32_t n,
                                                                   CancelFlag cancel);
// The same as JSON.
std::expected<Json, std::string> preview_going_back(const std::string& session_id, uint32_t n, CancelFlag cancel);

}  // namespace ondrel::rewind
