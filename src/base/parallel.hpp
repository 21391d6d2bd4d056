// One plain thread per item of slow, independent work, and the ways of
// gathering what those threads give back.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ondrel {

// A started thread and the value its work returns (or its abnormal end).
template <class T>
class ThreadHandle {
 public:
  ThreadHandle(std::thread t, std::future<T> f) : thread_(std::move(t)), result_(std::move(f)) {}
  ThreadHandle(ThreadHandle&&) noexcept = default;
  ThreadHandle& operator=(ThreadHandle&&) noexcept = default;
  ~ThreadHandle() {
    if (thread_.joinable()) thread_.join();
  }
  // Lets the thread finish its work on its own; nobody waits for it.
  void detach() { thread_.detach(); }
  // Waits for the thread; none when its work ended abnormally.
  std::optional<T> join()
    requires(!std::is_void_v<T>)
  {
    thread_.join();
    try {
      return result_.get();
    } catch (...) {
      return std::nullopt;
    }
  }
  // Waits for the thread; false when its work ended abnormally.
  bool join()
    requires std::is_void_v<T>
  {
    thread_.join();
    try {
      result_.get();
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::thread thread_;
  std::future<T> result_;
};

// Starts `work` on a new unnamed thread; "failed to spawn thread" when the
// system refuses.
template <class F, class T = std::invoke_result_t<F>>
std::expected<ThreadHandle<T>, std::string> spawn_thread(F work) {
  std::packaged_task<T()> task(std::move(work));
  auto fut = task.get_future();
  try {
    return ThreadHandle<T>(std::thread(std::move(task)), std::move(fut));
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
}

// One thread per stop, in order; returns once all are started. A stop whose
// thread the system refuses runs here before the next one is started, so
// every stop is made; the handles are those of the threads started.
std::vector<ThreadHandle<void>> spawn_server_stops(std::vector<std::function<void()>> stops);

// Every reader's result in order; a reader that ended abnormally gives the
// error "the read panicked" in its place.
template <class T>
std::vector<std::expected<T, std::string>> join_bus_readers(
    std::vector<ThreadHandle<std::expected<T, std::string>>> handles) {
  std::vector<std::expected<T, std::string>> out;
  for (auto& h : handles) {
    auto r = h.join();
    if (r) out.push_back(std::move(*r));
    else out.push_back(std::unexpected(std::string("the read panicked")));
  }
  return out;
}

// The records of the readers that returned one, in order; empty results and
// abnormal ends leave no trace.
template <class T>
std::vector<T> collect_reader_results(std::vector<ThreadHandle<std::optional<T>>> handles) {
  std::vector<T> out;
  for (auto& h : handles)
    if (auto r = h.join(); r && *r) out.push_back(std::move(**r));
  return out;
}

}  // namespace ondrel
