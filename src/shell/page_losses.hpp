// When the page's web process ends, the window reloads its page; a page that
// is lost again and again in a short time is not reloaded once more but
// left to the person, who reloads it with the window's own button.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace ondrel::shell {

class PageLosses {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `limit - 1` reloads by themselves within `window`: the loss
  // that makes `limit` stops them.
  explicit PageLosses(std::size_t limit = 3, Clock::duration window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}

  // Notes a loss at `now`; true when the page is to be reloaded by itself.
  bool reload_after_loss(Clock::time_point now) {
    while (!losses_.empty() && now - losses_.front() >= window_) losses_.pop_front();
    losses_.push_back(now);
    return losses_.size() < limit_;
  }

  // The person reloaded the page: the count starts again.
  void clear() { losses_.clear(); }

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> losses_;
};

}  // namespace ondrel::shell
