// A keeper's saved output: the last `limit` bytes its terminal printed,
// given to each new connection. Kept in a buffer that grows to the limit
// and then turns in place, so a flood's read costs one copy of its bytes
// and never moves what is already saved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ondrel::keeper {

class SavedOutput {
 public:
  explicit SavedOutput(size_t limit) : limit_(limit) {}

  void append(std::string_view bytes) {
    if (limit_ == 0) return;
    if (bytes.size() >= limit_) {
      buf_.assign(bytes.substr(bytes.size() - limit_));
      start_ = 0;
      return;
    }
    if (buf_.size() < limit_) {
      const size_t n = std::min(limit_ - buf_.size(), bytes.size());
      buf_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    // Full: the oldest bytes are written over.
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), limit_ - start_);
      std::memcpy(buf_.data() + start_, bytes.data(), n);
      start_ = (start_ + n) % limit_;
      bytes.remove_prefix(n);
    }
  }

  // The saved bytes, oldest first.
  std::string bytes() const {
    if (start_ == 0) return buf_;
    std::string out;
    out.reserve(buf_.size());
    out.append(buf_, start_);
    out.append(buf_, 0, start_);
    return out;
  }

 private:
  size_t limit_;
  std::string buf_;
  size_t start_ = 0;  // the oldest byte, once the buffer is full
};

}  // namespace ondrel::keeper
