// Going back to a turn point (or, for undo, to a saved state): the folder
// as it is is first saved under an undo ref, then the files are restored,
// then the saved state is recorded in the book.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json_read.hpp"
#include "features/rewind/snapshot.hpp"

namespace ondrel::rewind {

// {"undo": k, "files": [...], "left": [...]} or one error sentence.
std::expected<Json, std::string> go_back(const std::string& session_id, bool to_saved, uint32_t number,
                                         CancelFlag cancel);

}  // namespace ondrel::rewind
