// A one-way queue between threads. A send fails once the receiving end is
// gone; a receive reports the end once every sender is gone and the queue is
// empty. A channel made with a capacity makes a sender wait while it is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ondrel {

template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  size_t capacity = 0;  // 0: unbounded
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->senders;
    core_->cv.notify_all();
  }

  // False when the receiver has been dropped. Waits while a bounded channel
  // is full.
  bool send(T value) const {
    std::unique_lock lk(core_->mu);
    if (core_->capacity)
      core_->cv.wait(lk, [&] { return !core_->receiver_alive || core_->queue.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    core_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&& o) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->receiver_alive = false;
    core_->queue.clear();
    core_->cv.notify_all();
  }

  enum class Status { Value, Timeout, Closed };
  struct Item {
    Status status;
    std::optional<T> value;
  };

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  Item recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(core_->mu);
    core_->cv.wait_for(lk, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked();
  }

  // Waits for the next value or the end.
  std::optional<T> recv() {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_locked().value;
  }

 private:
  Item take_locked() {
    if (!core_->queue.empty()) {
      T v = std::move(core_->queue.front());
      core_->queue.pop_front();
      if (core_->capacity) core_->cv.notify_all();
      return {Status::Value, std::move(v)};
    }
    if (core_->senders == 0) return {Status::Closed, std::nullopt};
    return {Status::Timeout, std::nullopt};
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace ondrel
