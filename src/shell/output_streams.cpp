#include "shell/output_streams.hpp"

#include <utility>

namespace ondrel::shell {

void OutputStreams::Calls::run() {
  for (auto& r : receipts)
    if (r) r();
  if (waiter) waiter(std::move(answer));
  if (done) done();
}

void OutputStreams::open(const std::string& name) {
  std::lock_guard lk(mu_);
  streams_.try_emplace(name);
}

bool OutputStreams::push(std::string_view name, std::string_view bytes, std::function<void()> receipt) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end() || it->second.ended) return false;
    auto& s = it->second;
    s.pieces.push_back({std::string(bytes), std::move(receipt)});
    s.held += bytes.size();
    if (s.waiter) calls = take(it);
  }
  calls.run();
  return true;
}

void OutputStreams::end(std::string_view name, std::function<void()> done) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end() || it->second.ended) {
      calls.done = std::move(done);
    } else {
      it->second.ended = true;
      it->second.done = std::move(done);
      if (it->second.waiter) calls = take(it);
    }
  }
  calls.run();
}

void OutputStreams::read(std::string_view name, Waiter waiter) {
  Calls calls;
  Calls older;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) {
      calls.waiter = std::move(waiter);
      calls.answer.end = true;
    } else {
      older.waiter = std::exchange(it->second.waiter, std::move(waiter));
      if (it->second.held > 0 || it->second.ended) calls = take(it);
    }
  }
  older.run();
  calls.run();
}

void OutputStreams::close(std::string_view name) {
  Calls calls;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(name);
    if (it == streams_.end()) return;
    auto& s = it->second;
    for (auto& piece : s.pieces) calls.receipts.push_back(std::move(piece.receipt));
    calls.waiter = std::move(s.waiter);
    calls.answer.end = true;
    calls.done = std::move(s.done);
    streams_.erase(it);
  }
  calls.run();
}

void OutputStreams::close_all() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, s] : streams_) names.push_back(name);
  }
  for (const auto& name : names) close(name);
}

size_t OutputStreams::held(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(name);
  return it == streams_.end() ? 0 : it->second.held;
}

OutputStreams::Calls OutputStreams::take(std::map<std::string, Stream, std::less<>>::iterator it) {
  Calls calls;
  auto& s = it->second;
  calls.waiter = std::move(s.waiter);
  s.waiter = nullptr;
  auto& out = calls.answer.bytes;
  while (!s.pieces.empty() && (out.empty() || out.size() + s.pieces.front().bytes.size() <= kAnswerMax)) {
    auto& piece = s.pieces.front();
    if (out.empty()) out = std::move(piece.bytes);
    else out += piece.bytes;
    calls.receipts.push_back(std::move(piece.receipt));
    s.pieces.pop_front();
  }
  s.held -= out.size();
  if (s.ended && s.pieces.empty()) {
    calls.answer.end = true;
    calls.done = std::move(s.done);
    streams_.erase(it);
  }
  return calls;
}

}  // namespace ondrel::shell
