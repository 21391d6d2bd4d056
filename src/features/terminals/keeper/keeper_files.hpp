// What the application knows of a keeper without talking to it: the key and
// file names of a kept session, its frames, and whether its keeper lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel {

// The first 16 characters of the lowercase hexadecimal BLAKE3 hash of the id.
std::string keeper_key(std::string_view session_id);

// "<key>.sock" in the keeper folder.
std::filesystem::path keeper_socket_path(const std::filesystem::path& folder, std::string_view key);

// Deletes <key>.sock and <key>.json in the folder; every error is ignored.
void remove_keeper_files(const std::filesystem::path& folder, std::string_view key);

// The kind byte, the body's length (4 bytes, big-endian), the body.
std::string encode_keeper_frame(uint8_t kind, std::string_view body);
// A kind-1 frame: cols then rows, each 2 bytes big-endian.
std::string encode_resize_frame(uint16_t cols, uint16_t rows);

struct KeeperMeta {
  uint32_t v = 0;
  std::string id;
  int64_t keeper = 0;
  int64_t child = 0;
  int64_t resume = 0;
};
// Reads a meta line; a missing `resume` is 0, any other missing key fails.
std::expected<KeeperMeta, std::string> parse_keeper_meta(std::string_view text);

// Whether a live keeper of this build still holds the session, judged from
// its meta and socket files and the process table only. Every doubt is no.
bool keeper_is_live(const std::filesystem::path& folder, std::string_view session_id);

}  // namespace ondrel
