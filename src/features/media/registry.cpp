/*
 * Gives a media file a token and finds its entry again by that token. Registering a path either
 * reuses its token or makes one from a keyed hash, then drops the oldest while there are too many;
 * requests under a token can be cancelled by generation number. The tables sit in one Registry and
 * are touched only under its mutex.
 */
#include "features/media/registry.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

namespace ondrel::media {

namespace fs = std::filesystem;

namespace {

struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return a.compare(b) < 0; }
};

// `by_path` leads from a path to its token, `entries` from the token to the file, and `order`
// lists tokens oldest first. They change together under `mu`, and `marks` holds only tokens that
// have an entry.
struct Registry {
  std::mutex mu;
  std::deque<std::string> order;
  std::map<std::string, MediaTokenEntry, std::less<>> entries;
  std::map<fs::path, std::string, PathLess> by_path;
  std::map<std::string, uint64_t, std::less<>> marks;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::atomic<uint64_t> g_counter{0};

// One random key per process, so tokens cannot be guessed from paths.
const unsigned char* token_key() {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) {
    }  // already initialised or unusable: randombytes still answers
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key.data();
}

// Fills from the right and keeps leading zeros: 0x1f gives "000000000000001f".
std::string hex16(uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kHex[v & 0xF];
  return out;
}

uint64_t keyed_hash(const std::string& bytes) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), token_key());
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

// The counter gives a path that was dropped and registered again a new hash input. The two halves
// hash the same parts in a different order with a different last byte, which makes 32 hex digits.
std::string new_token(const fs::path& path) {
  uint64_t n = g_counter.fetch_add(1);
  std::string counter(reinterpret_cast<const char*>(&n), sizeof n);
  std::string components;
  for (const auto& c : path) components += c.string() + '\0';
  return hex16(keyed_hash(components + counter + '\1')) + hex16(keyed_hash(counter + components + '\2'));
}

}  // namespace

std::string register_media_token(const std::string& path, const std::string& session_folder, const std::string& kind,
                                 const std::string& mime, const std::optional<RemoteOrigin>& remote) {
  auto& r = registry();
  fs::path key(path);
  std::lock_guard lk(r.mu);
  // A known path keeps its token and its place in `order`; folder and origin are renewed, while
  // kind and mime stay as first registered.
  if (auto it = r.by_path.find(key); it != r.by_path.end()) {
    if (auto e = r.entries.find(it->second); e != r.entries.end()) {
      e->second.session_folder = session_folder;
      e->second.remote = remote;
      return it->second;
    }
  }
  std::string token = new_token(key);
  r.entries[token] = MediaTokenEntry{kind, mime, remote, path, session_folder};
  r.by_path[key] = token;
  r.order.push_back(token);
  while (r.order.size() > kMaxTokens) {
    std::string old = std::move(r.order.front());
    r.order.pop_front();
    if (auto e = r.entries.find(old); e != r.entries.end()) {
      // The path is unlinked only while it still leads to the token being dropped.
      if (auto p = r.by_path.find(fs::path(e->second.path)); p != r.by_path.end() && p->second == old)
        r.by_path.erase(p);
      r.entries.erase(e);
    }
    r.marks.erase(old);
  }
  return token;
}

std::optional<MediaTokenEntry> media_token_entry(const std::string& token) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.entries.find(token);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

void cancel_media_requests(const std::string& token, uint64_t gen) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // A mark is erased when its token is dropped, so one made for an unknown token would stay
  // behind.
  if (!r.entries.contains(token)) return;
  auto& mark = r.marks[token];
  // A late cancel cannot lower the mark: 3 after 5 leaves 5.
  mark = std::max(mark, gen);
}

bool media_request_cancelled(const std::string& token, std::optional<uint64_t> gen) {
  if (!gen) return false;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.marks.find(token);
  // Strictly greater: a mark of 5 cancels requests 4 and below, while 5 itself goes on.
  return it != r.marks.end() && it->second > *gen;
}

void forget_media_tokens_for_tests() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.order.clear();
  r.entries.clear();
  r.by_path.clear();
  r.marks.clear();
}

}  // namespace ondrel::media
