#include "features/terminals/keeper/keeper_files.hpp"

#include <blake3.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "features/terminals/keeper/keeper_client.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

template <class T>
bool take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  auto v = json::read_as<T>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// A u32 field, kept in a wider integer.
bool take_u32(const Json& j, const char* key, int64_t& out) {
  uint32_t v = 0;
  if (!take(j, key, v)) return false;
  out = v;
  return true;
}

}  // namespace

std::string keeper_key(std::string_view session_id) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, session_id.data(), session_id.size());
  uint8_t out[8];
  blake3_hasher_finalize(&h, out, sizeof out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (uint8_t b : out) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

fs::path keeper_socket_path(const fs::path& folder, std::string_view key) {
  return folder / (std::string(key) + ".sock");
}

void remove_keeper_files(const fs::path& folder, std::string_view key) {
  std::error_code ec;
  fs::remove(keeper_socket_path(folder, key), ec);
  fs::remove(folder / (std::string(key) + ".json"), ec);
}

std::string encode_keeper_frame(uint8_t kind, std::string_view body) {
  std::string f;
  f += static_cast<char>(kind);
  const auto n = static_cast<uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  f.append(body);
  return f;
}

std::string encode_resize_frame(uint16_t cols, uint16_t rows) {
  const char body[4] = {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xFF), static_cast<char>(rows >> 8),
                        static_cast<char>(rows & 0xFF)};
  return encode_keeper_frame(1, std::string_view(body, 4));
}

std::expected<KeeperMeta, std::string> parse_keeper_meta(std::string_view text) {
  auto j = json::parse(text);
  if (!j || !j->is_object()) return std::unexpected("the meta is not a JSON object");
  KeeperMeta m;
  if (!take(*j, "v", m.v) || !take(*j, "id", m.id) || !take_u32(*j, "keeper", m.keeper) ||
      !take_u32(*j, "child", m.child))
    return std::unexpected("the meta misses a field");
  if (j->contains("resume") && !take_u32(*j, "resume", m.resume))
    return std::unexpected("the meta's resume is not a number");
  return m;
}

bool keeper_is_live(const fs::path& folder, std::string_view session_id) {
  return keeper::keeper_alive_for_session(folder, session_id);
}

}  // namespace ondrel
