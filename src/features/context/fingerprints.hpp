// Small operations that neighbouring features call: the pieces of the
// account text (a fingerprint of each account id, never the id itself) and
// the names of the undo refs of a session's turn checkpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::context {

// key "=" the first 12 hexadecimal digits of the BLAKE3 hash of the account
// domain text, the key, the byte 0x1F and the value; none without a value.
std::optional<std::string> account_piece(std::string_view key, const std::optional<std::string>& value);

struct TurnPoint {
  uint64_t number = 0;
  bool has_undo = false;
};

// "refs/ondrel/turns/<session key>/undo-<number>" for each point that
// carries an undo snapshot, in order.
std::vector<std::string> undo_ref_names(const std::vector<TurnPoint>& points, std::string_view session_key);

}  // namespace ondrel::context
