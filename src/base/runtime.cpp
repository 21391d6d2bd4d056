/*
 * Runs queued jobs on detached threads, which a pool starts when waiting jobs outnumber idle
 * threads and lets go after an idle spell. One mutex per pool guards the queue and the counters;
 * workers release it while they run a job or wait for one. Runtime combines two such pools with
 * different limits.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/log.hpp"

namespace ondrel {

namespace {
thread_local const ThreadPool* tls_pool = nullptr;
}

ThreadPool::ThreadPool(const char* name, size_t min_threads, size_t max_threads, int idle_ms)
    : name_(name), min_threads_(min_threads), max_threads_(std::max(min_threads, max_threads)), idle_ms_(idle_ms) {}

// Detached threads cannot be joined, so the thread count is awaited instead. Workers look at the
// stop flag only when the queue is empty, so jobs already queued still run first.
ThreadPool::~ThreadPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  all_done_.wait(lk, [this] { return threads_ == 0; });
}

// The caller holds the mutex. The new thread is counted before it runs, so the next call already
// sees it.
void ThreadPool::maybe_grow_locked() {
  // Grow while more jobs wait than threads are idle; threads waiting on a
  // blocking job do not count against the limit.
  if (idle_ >= queue_.size()) return;
  if (threads_ >= max_threads_ + blocked_) return;
  ++threads_;
  std::thread t([this] { worker_loop(); });
  t.detach();
}

void ThreadPool::post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) cv_.notify_one();
  maybe_grow_locked();
}

void ThreadPool::enter_blocking() {
  std::lock_guard lk(mu_);
  ++blocked_;
  // The limit has just risen by one, so jobs already queued may now get a thread.
  maybe_grow_locked();
}

void ThreadPool::leave_blocking() {
  std::lock_guard lk(mu_);
  --blocked_;
}

bool ThreadPool::on_pool_thread() const { return tls_pool == this; }

size_t ThreadPool::thread_count() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void ThreadPool::worker_loop() {
  tls_pool = this;
  // Linux refuses thread names over 15 characters; "ondrel-blocking" has exactly 15.
  pthread_setname_np(pthread_self(), name_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::milliseconds(idle_ms_), [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!got && queue_.empty()) {
        // Idle for a while: let surplus threads end.
        if (threads_ > min_threads_ + blocked_) break;
        continue;
      }
      if (queue_.empty()) {
        if (stopping_) break;
        continue;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_line("runtime", "a task ended with an exception: %s", e.what());
    } catch (...) {
      log_line("runtime", "a task ended with an exception");
    }
    // What the job captured is destroyed before the lock is taken again, so a destructor there can
    // post to this pool without a deadlock.
    job = nullptr;
    lk.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

// hardware_concurrency may return 0, hence the floor of two workers. The blocking pool has no
// minimum and can shrink to no threads.
Runtime::Runtime()
    : workers_("ondrel-worker", std::max(2u, std::thread::hardware_concurrency()),
               std::max(2u, std::thread::hardware_concurrency()), 60'000),
      blocking_("ondrel-blocking", 0, 512, 10'000) {}

Runtime::~Runtime() = default;

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* rt = new Runtime();
  return *rt;
}

void Runtime::spawn(std::function<void()> task) { workers_.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> fn) { blocking_.post(std::move(fn)); }

}  // namespace ondrel
