// Going back to a turn point (or, for undo, to a saved state): the folder
// as it is is first saved under an undo ref, then the files are restored,
// then the saved state is recorded in the book.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/rewind/snapshot.hpp"
#include "features/rewind/store.hpp"
#include "records/record.hpp"

namespace ondrel::rewind {

// What going back did: the number of the saved state that undoes it, the
// files it changed and the paths it left alone.
struct WentBack {
  uint32_t undo = 0;
  std::vector<FileOut> files;
  std::vector<std::string> left;

  static constexpr std::string_view record_name = "WentBack";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("undo", &WentBack::undo), required("files", &WentBack::files),
                      required("left", &WentBack::left)};
  }
};
std::expected<WentBack, std::string> go_back_to(const std::string& session_id, bool to_saved, uint32_t number,
                                                CancelFlag cancel);
// The same as JSON, or one error sentence.
std::expected<Json, std::string> go_back(const std::string& session_id, bool to_saved, uint32_t number,
                                         CancelFlag cancel);

}  // namespace ondrel::rewind
