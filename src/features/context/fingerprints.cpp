#include "features/context/fingerprints.hpp"

#include <blake3.h>

#include <cstdio>

namespace ondrel::context {

namespace {

// Fixed for every build and run, so the same id always gives the same piece;
// account texts already recorded were made with it.
constexpr std::string_view kAccountDomain = "ondrel-account/2";

}  // namespace

std::optional<std::string> account_piece(std::string_view key, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kAccountDomain.data(), kAccountDomain.size());
  blake3_hasher_update(&h, key.data(), key.size());
  const char sep = 0x1F;
  blake3_hasher_update(&h, &sep, 1);
  blake3_hasher_update(&h, value->data(), value->size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  std::string hex;
  char buf[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return std::string(key) + "=" + hex;
}

std::vector<std::string> undo_ref_names(const std::vector<TurnPoint>& points, std::string_view session_key) {
  std::vector<std::string> out;
  for (const auto& p : points)
    if (p.has_undo)
      out.push_back("refs/ondrel/turns/" + std::string(session_key) + "/undo-" + std::to_string(p.number));
  return out;
}

}  // namespace ondrel::context
