#include "shell/stream_area.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "shell/stream_area_layout.hpp"

namespace ondrel::shell {

namespace {
std::atomic<uint64_t> g_next_id{1};
}

std::shared_ptr<StreamArea> StreamArea::create(uint64_t capacity) {
  if (capacity == 0) return nullptr;
  const int fd = ::memfd_create("ondrel-stream", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  const size_t size = area::kRingAt + capacity;
  void* base = MAP_FAILED;
  // Sealed at its size before the web process gets it: a web process that
  // shrank it would end this process on its next write (SIGBUS); it can
  // spoil only what it reads itself.
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<StreamArea> a(new StreamArea());
  a->fd_ = fd;
  a->base_ = base;
  a->id_ = g_next_id.fetch_add(1);
  a->capacity_ = capacity;
  new (base) area::Header{a->id_, capacity, {0}};
  return a;
}

StreamArea::~StreamArea() {
  if (base_) ::munmap(base_, area::kRingAt + capacity_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> StreamArea::put(std::string_view bytes) {
  // The web process writes how far it took; a figure that cannot be (ahead
  // of what was put, or further back than the ring) leaves the area unused.
  const uint64_t taken = area::header(base_)->taken.load(std::memory_order_acquire);
  if (taken > head_ || head_ - taken > capacity_ || bytes.size() > capacity_ - (head_ - taken)) return std::nullopt;
  const uint64_t at = head_;
  area::copy_in(base_, capacity_, at, bytes.data(), bytes.size());
  head_ += bytes.size();
  std::atomic_thread_fence(std::memory_order_release);
  return at;
}

bool StreamArea::release_taken() {
  if (head_ == released_at_) return false;
  if (area::header(base_)->taken.load(std::memory_order_acquire) != head_) return false;
  // Whole pages only: the header's page stays.
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t size = area::kRingAt + capacity_;
  if (size <= page) return false;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(page),
                  static_cast<off_t>(size - page)) != 0)
    return false;
  released_at_ = head_;
  return true;
}

}  // namespace ondrel::shell
