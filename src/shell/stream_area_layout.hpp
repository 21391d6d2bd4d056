// The memory the shell and the web process share for stream answers (see
// StreamArea): a header, then a ring of bytes. Both sides include this; the
// web process module links nothing else of the application.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondrel::shell::area {

// The header: the area's id (its answers name it), the ring's size, and how
// far the web process has copied out (the ring's position after the last
// answer it took), which it alone writes.
struct Header {
  uint64_t id;
  uint64_t capacity;
  std::atomic<uint64_t> taken;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The ring starts here, past the header.
inline constexpr size_t kRingAt = 64;
static_assert(sizeof(Header) <= kRingAt);

inline Header* header(void* base) { return static_cast<Header*>(base); }
inline char* ring(void* base) { return static_cast<char*>(base) + kRingAt; }

// Copies `len` bytes at ring position `at` (a running count, wrapped by the
// capacity) between the ring and `out`.
inline void copy_out(const void* base, uint64_t capacity, uint64_t at, size_t len, char* out) {
  const char* r = static_cast<const char*>(base) + kRingAt;
  const size_t from = static_cast<size_t>(at % capacity);
  const size_t first = len < capacity - from ? len : static_cast<size_t>(capacity - from);
  std::memcpy(out, r + from, first);
  std::memcpy(out + first, r, len - first);
}

inline void copy_in(void* base, uint64_t capacity, uint64_t at, const char* in, size_t len) {
  char* r = ring(base);
  const size_t from = static_cast<size_t>(at % capacity);
  const size_t first = len < capacity - from ? len : static_cast<size_t>(capacity - from);
  std::memcpy(r + from, in, first);
  std::memcpy(r, in + first, len - first);
}

}  // namespace ondrel::shell::area
