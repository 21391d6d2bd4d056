// The asynchronous runtime: a fixed pool of worker threads for tasks and an
// elastic pool for blocking jobs. A worker that waits on a blocking job is
// marked as blocked and the pool starts a stand-in worker when every worker
// is waiting, so a burst of waiting tasks never starves the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace ondrel {

class ThreadPool {
 public:
  // `min_threads` stay alive; up to `max_threads` are started on demand and
  // end after `idle_ms` without work.
  ThreadPool(const char* name, size_t min_threads, size_t max_threads, int idle_ms);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // Lets the pool add a thread while the calling pool thread waits.
  void enter_blocking();
  void leave_blocking();
  bool on_pool_thread() const;
  size_t thread_count() const;

 private:
  void worker_loop();
  void maybe_grow_locked();

  const char* name_;
  size_t min_threads_, max_threads_;
  int idle_ms_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0, idle_ = 0, blocked_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();

  // The process-wide runtime, created on first use.
  static Runtime& global();

  // Runs a task on a worker; nothing waits for it.
  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool and waits for its result. From a worker
  // the worker counts as blocked while it waits.
  template <class F>
  auto block_on(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    blocking_.post([task] { (*task)(); });
    const bool worker = workers_.on_pool_thread();
    if (worker) workers_.enter_blocking();
    fut.wait();
    if (worker) workers_.leave_blocking();
    return fut.get();
  }

  // As block_on, for a command that answers a task which failed (it threw)
  // itself: `failed` is given the task's error text and makes the answer.
  template <class F, class G>
  auto block_on_or(F&& fn, G&& failed) -> std::invoke_result_t<F> {
    try {
      return block_on(std::forward<F>(fn));
    } catch (const std::exception& e) {
      return failed(std::string(e.what()));
    } catch (...) {
      return failed(std::string("the task failed"));
    }
  }

  // Starts `fn` on the blocking pool without waiting.
  void spawn_blocking(std::function<void()> fn);

  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

}  // namespace ondrel
