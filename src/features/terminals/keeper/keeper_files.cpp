#include "features/terminals/keeper/keeper_files.hpp"

#include <blake3.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/json_read.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::string proc_exe(int64_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// Alive: a signal 0 reaches it and it is not a zombie with one thread left.
bool process_alive(int64_t pid) {
  if (pid < 2 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool zombie = false;
  long threads = 1;
  while (std::getline(status, line)) {
    if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    else if (line.starts_with("Threads:")) threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return !(zombie && threads <= 1);
}

bool same_build(int64_t keeper, int64_t resume) {
  std::string ours = proc_exe(0);
  std::string theirs = proc_exe(keeper);
  if (!ours.empty() && theirs == ours) return true;
  if (resume != 1) return false;
  if (theirs.empty() || theirs.ends_with(" (deleted)")) return true;
  return !ours.empty() && fs::path(theirs).parent_path() == fs::path(ours).parent_path();
}

template <class T>
bool take(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  auto v = json::read_as<T>(*it);
  if (!v) return false;
  out = *v;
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

void remove_keeper_files(const fs::path& folder, std::string_view key) {
  std::error_code ec;
  fs::remove(folder / (std::string(key) + ".sock"), ec);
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
  if (!take(*j, "v", m.v) || !take(*j, "id", m.id) || !take(*j, "keeper", m.keeper) || !take(*j, "child", m.child))
    return std::unexpected("the meta misses a field");
  if (j->contains("resume") && !take(*j, "resume", m.resume)) return std::unexpected("the meta's resume is not a number");
  return m;
}

bool keeper_is_live(const fs::path& folder, std::string_view session_id) {
  const std::string key = keeper_key(session_id);
  auto text = read_file(folder / (key + ".json"), 4096);
  if (!text) return false;
  auto meta = parse_keeper_meta(*text);
  if (!meta || meta->id != session_id || meta->keeper == static_cast<int64_t>(::getpid())) return false;
  std::error_code ec;
  if (!fs::exists(folder / (key + ".sock"), ec)) return false;
  if (!same_build(meta->keeper, meta->resume)) return false;
  return process_alive(meta->keeper) && process_alive(meta->child);
}

}  // namespace ondrel
