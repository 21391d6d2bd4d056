// Memory shared with the page's web process for stream answers. An answer
// carried in a user message is copied into WebKit's message, then into a
// shared memory made for that one message (mapped, faulted in page by page
// and unmapped on both sides), then out of it: at a terminal flood's rate
// that work per byte held both processes' message threads busy. An answer
// put here is copied once into memory both sides keep mapped, and its
// message names only where it lies; the web process copies it out and says
// how far it has taken. An answer that finds no room goes in the message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ondrel::shell {

class StreamArea {
 public:
  // A new area of `capacity` bytes; nullptr when the system gives none.
  static std::shared_ptr<StreamArea> create(uint64_t capacity);
  ~StreamArea();
  StreamArea(const StreamArea&) = delete;
  StreamArea& operator=(const StreamArea&) = delete;

  // The memory's descriptor, handed to the web process.
  int fd() const { return fd_; }
  uint64_t id() const { return id_; }
  uint64_t capacity() const { return capacity_; }
  // Copies `bytes` in after the answers before it when the web process has
  // taken enough of those: their position for the answer, else nothing.
  // One thread puts.
  std::optional<uint64_t> put(std::string_view bytes);
  // Gives the system back the ring's pages once the web process has taken
  // everything put (a flood leaves all of the ring faulted in on both
  // sides); the next answers fault in what they use. False while answers
  // wait in it, or when nothing was put since the last release.
  bool release_taken();
  // Where the next answer goes: a running count of the bytes put.
  uint64_t head() const { return head_; }
  // head() as of the last release.
  uint64_t released_head() const { return released_at_; }

 private:
  StreamArea() = default;
  int fd_ = -1;
  void* base_ = nullptr;
  uint64_t id_ = 0;
  uint64_t capacity_ = 0;
  uint64_t head_ = 0;         // where the next answer goes
  uint64_t released_at_ = 0;  // head_ at the last release
};

}  // namespace ondrel::shell
