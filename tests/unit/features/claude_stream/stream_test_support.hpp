// A stream session's events as a test sees them, and a session record with
// a pipe in place of Claude's input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "features/claude_stream/stream_session.hpp"

namespace ondrel::testing {

class EventLog {
 public:
  claude_stream::Sink sink() {
    return [this](AgentEnvelope e) {
      std::lock_guard lock(mu_);
      envelopes_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& e : envelopes_) out.push_back(e.event.value);
    return out;
  }
  std::vector<AgentEnvelope> envelopes() {
    std::lock_guard lock(mu_);
    return envelopes_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"].get<std::string>());
    return out;
  }
  // The first event of `type` (and passing `also`, which must not call back
  // into the log) that arrives, waiting up to a generous limit; null when
  // none came.
  Json wait_for(const std::string& type, const std::function<bool(const Json&)>& also = nullptr,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : envelopes_)
        if (e.event.value.value("type", "") == type && (!also || also(e.event.value))) {
          found = e.event.value;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until `n` events of `type` arrived; false when they did not.
  bool wait_count(const std::string& type, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : envelopes_) seen += e.event.value.value("type", "") == type;
      return seen >= n;
    });
  }
  std::size_t count(const std::string& type) {
    std::size_t n = 0;
    for (const auto& t : types()) n += t == type;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    envelopes_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AgentEnvelope> envelopes_;
};

// A session that is not in the table, whose input goes into a pipe the
// test reads back.
struct LooseSession {
  EventLog log;
  claude_stream::SessionPtr s = std::make_shared<claude_stream::StreamSession>();
  UniqueFd written;

  LooseSession() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    written = UniqueFd(fds[0]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    s->id = "s1";
    s->agent = "claude";
    s->sink = log.sink();
    s->stdin_pipe = UniqueFd(fds[1]);
  }
  // The lines written to Claude so far.
  std::vector<Json> lines() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(written.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<Json> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(*json::parse(std::string_view(pending_).substr(start, nl - start)));
    return out;
  }
  void line(std::string_view text) { claude_stream::handle_stream_line(s, *json::parse(text)); }

 private:
  std::string pending_;
};

}  // namespace ondrel::testing
